/*
 * Judges a path by its name alone, without touching the disk: the last component is cut out, then
 * its extension is checked, lowered and looked up in a fixed list.
 */
#include "core/media/video_file.hpp"

#include <array>
#include <string>
#include <string_view>

#include "core/util/json.hpp"
#include "core/util/text.hpp"

namespace kb {

bool is_video_file(const std::filesystem::path& path) {
  // Works on a view of the path's own text; trailing slashes are dropped first, so "clips/a.mp4/"
  // is judged as "a.mp4".
  std::string_view text(path.native());
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return false;  // empty, or the root
  auto slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension: ".mp4" is refused, ".a.mp4"
  // passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  if (!text::valid_utf8(extension)) return false;
  std::string lower(extension);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 5> kAccepted{"mp4", "mov", "mkv", "m4v", "webm"};
  for (auto accepted : kAccepted) {
    if (lower == accepted) return true;
  }
  return false;
}

}  // namespace kb
