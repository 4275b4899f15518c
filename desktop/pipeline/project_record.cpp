/*
 * Turns an opened project into the row the library keeps and reads an earlier row back. A stored
 * row feeds two later steps: its title is the fallback in project_title and its creation time
 * carries over in project_row, so it has to be read before record_project overwrites it. Library
 * failures stay inside these functions, and callers see a missing row or a log line.
 */
#include "desktop/pipeline/project_record.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"
#include "desktop/pipeline/library_access.hpp"

namespace kb {

namespace fs = std::filesystem;

std::optional<library::Project> stored_project(LibrarySlot& library_db, const fs::path& data, const std::string& id) {
  auto row = with_library(library_db, data, [&](library::Connection& db) { return library::get_project(db, id); });
  if (!row) return std::nullopt;
  // A project the library does not know and a library that cannot be read look the same to the
  // caller.
  return *row;
}

std::string project_title(const std::optional<std::string>& asked, const std::optional<library::Project>& stored,
                          const fs::path& source) {
  // Trimming only decides whether the title shows anything: "  " falls through to the next choice,
  // while " Talk " is returned with its spaces.
  if (asked && !unicode::trim_white_space(*asked).empty()) return *asked;
  if (stored) return stored->title;
  return title_from_path(source);
}

std::string title_from_path(const fs::path& path) {
  // The stem drops only the last extension, so dots still inside it are part of the name:
  // "talk.v2.mp4" gives "talk.v2", then "talk v2".
  std::string title = text::path_text(path.stem());
  for (char& c : title) {
    if (c == '_' || c == '.') c = ' ';
  }
  return title;
}

bool usable_thumbnail(const fs::path& path) {
  std::error_code ec;
  // On failure file_size returns the largest value, which passes the "> 0" test, so the error code
  // must be tested after it.
  return files::is_regular_file(path) && fs::file_size(path, ec) > 0 && !ec;
}

bool usable_thumbnail(const files::Folder& folder, std::string_view name) {
  auto seen = folder.stat(name);
  return seen && S_ISREG(seen->st_mode) && seen->st_size > 0;
}

library::Project project_row(const OpenedProject& opened, const std::optional<std::string>& source_url,
                             const std::optional<library::Project>& stored, const fs::path& thumbnail,
                             std::int64_t now) {
  library::Project row;
  row.id = opened.project_id;
  row.title = opened.title;
  row.source_path = opened.input;
  row.source_url = source_url;
  row.project_dir = opened.project_dir;
  if (usable_thumbnail(thumbnail)) row.thumbnail = thumbnail;
  row.duration = opened.media.duration;
  // Without the cap a count above 32 bits would wrap, 4294967296 clips becoming 0.
  row.clip_count = static_cast<std::uint32_t>(std::min<std::size_t>(opened.clips.size(), UINT32_MAX));
  row.created_at = stored ? stored->created_at : now;
  row.updated_at = now;
  return row;
}

void record_project(LibrarySlot& library_db, const fs::path& data, const library::Project& row) {
  auto recorded =
      with_library(library_db, data, [&](library::Connection& db) { return library::upsert_project(db, row); });
  if (!recorded) log::app()->warn("could not record project error={}", recorded.error());
}

}  // namespace kb
