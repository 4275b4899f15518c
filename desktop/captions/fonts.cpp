#include "desktop/captions/fonts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/captions/font_name.hpp"
#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"
#include "desktop/foundation/data_dir.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChooseFont = "Choose a .ttf or .otf font file.";
constexpr const char* kTooLarge = "That font file is too large.";
constexpr const char* kNotAFont = "That file isn't a font Kettlebrim can read.";

}  // namespace

json::Json write_font_entry(const CaptionFont& font) {
  json::Json out = json::Json::object();
  out["family"] = font.family;
  out["path"] = font.path;
  return out;
}

std::vector<CaptionFont> list_caption_fonts(const DataFolder& data) {
  std::vector<CaptionFont> fonts;
  // Through the data folder's descriptor: a link at "fonts" lists nothing, and a link at a font's
  // name is never read.
  auto dir = data.folder("fonts");
  if (!dir) return fonts;
  auto names = dir->names();
  if (!names) return fonts;
  for (const auto& name : *names) {
    if (!is_font_file(fs::path(name))) continue;
    auto fd = dir->open_own(name);
    if (!fd) continue;
    auto file = FontFile::adopt(*fd);
    if (!file) continue;
    // Only the table directory and the name table are read, never the glyphs.
    if (auto family = file->family()) fonts.push_back({std::move(*family), text::path_text(dir->path_of(name))});
  }
  return order_caption_fonts(std::move(fonts));
}

std::vector<CaptionFont> order_caption_fonts(std::vector<CaptionFont> fonts) {
  std::vector<std::pair<std::string, CaptionFont>> keyed;
  keyed.reserve(fonts.size());
  for (auto& f : fonts) keyed.emplace_back(unicode::to_lower(f.family), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CaptionFont> out;
  for (auto& [key, font] : keyed) {
    if (!out.empty() && out.back().family == font.family) continue;
    out.push_back(std::move(font));
  }
  return out;
}

std::string sanitize_font_file_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t at = i;
    char32_t c = unicode::next_code_point(name, i);
    bool keep = c != U'\uFFFD' && (unicode::is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_');
    if (keep) {
      out.append(name.substr(at, i - at));
    } else {
      out += '_';
    }
  }
  return out;
}

std::expected<CaptionFont, std::string> add_caption_font(const DataFolder& data, const fs::path& source) {
  if (!is_font_file(source)) return std::unexpected(kChooseFont);
  auto file = FontFile::open(source);
  if (!file) {
    switch (file.error().refusal) {
      case FontFile::Refusal::too_large:
        return std::unexpected(kTooLarge);
      case FontFile::Refusal::not_regular:
        return std::unexpected(kNotAFont);
      default:
        return std::unexpected(file.error().text);
    }
  }
  auto bytes = file->read_all();
  if (!bytes) return std::unexpected(bytes.error());
  auto family = font_family(*bytes);
  if (!family) return std::unexpected(kNotAFont);
  std::string name = source.filename().string();
  if (name.empty()) return std::unexpected("invalid font path");
  const std::string target = sanitize_font_file_name(text::lossy_utf8(name));
  std::string failure;
  // A fonts folder removed while the font was written into it is looked up again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The folder is held from here on: a "fonts" swapped for a link meanwhile is never written
    // through.
    auto dir = data.folder("fonts", /*create=*/true);
    if (!dir) return std::unexpected(dir.error());
    // The temporary sibling is of this call alone (another window may add a font of that name
    // at the same time) and does not end in .ttf/.otf, so a listing meanwhile never shows it; a
    // failed copy leaves an existing font of that name as it was.
    auto written = dir->write_atomic(target, *bytes);
    if (written) return CaptionFont{std::move(*family), text::path_text(dir->path_of(target))};
    failure = written.error();
    struct stat held {};
    if (::fstat(dir->fd(), &held) != 0 || held.st_nlink != 0) break;
    failure = "the fonts folder was moved or removed while the font was added";
  }
  if (files::no_space(failure))
    return std::unexpected("There isn't enough free space to add this font. Free up some space and try again.");
  return std::unexpected("couldn't add the font: " + failure);
}

std::expected<void, std::string> remove_caption_font(const DataFolder& data, const fs::path& font) {
  // Compared as written: "fonts/../x.ttf" and "fonts/sub/x.ttf" are not fonts of the folder.
  if (font.parent_path() != fonts_dir(data.path) || !is_font_file(font))
    return std::unexpected("not a Kettlebrim font");
  // A link at "fonts" is refused, never followed to remove what it leads to.
  if (!data.root.exists("fonts")) return {};
  auto dir = data.folder("fonts");
  if (!dir) return std::unexpected(dir.error());
  return dir->remove(font.filename().string());
}

}  // namespace kb
