/*
 * Reads and writes a project's clip lists, and saves the user's own list together with its count
 * in the library. Reading gives no list for a missing file and a malformed one alike, while
 * writing replaces the file atomically and returns the error. Saving goes from the confined path
 * to an opened folder, then to the file, and last to the library row.
 */
#include "desktop/pipeline/clip_files.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "core/library/library.hpp"
#include "core/library/projects.hpp"
#include "core/util/clock.hpp"
#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/project_dir.hpp"
#include "desktop/pipeline/library_access.hpp"

namespace kb {

namespace fs = std::filesystem;

std::optional<ClipList> read_clip_file(const fs::path& path) {
  auto text = files::read_all(path);
  if (!text) return std::nullopt;
  auto clips = read_clip_list(*text);
  if (!clips) return std::nullopt;
  return std::move(*clips);
}

std::expected<void, std::string> write_clips_file(const fs::path& path, const ClipList& clips) {
  return files::write_atomic(path, write_clip_list_pretty(clips));
}

// Reads through the folder already held, so a path that has since come to name something else is
// not followed.
std::optional<ClipList> read_clip_file(const files::Folder& folder, std::string_view name) {
  auto text = folder.read(name);
  if (!text) return std::nullopt;
  auto clips = read_clip_list(*text);
  if (!clips) return std::nullopt;
  return std::move(*clips);
}

std::expected<void, std::string> write_clips_file(const files::Folder& folder, std::string_view name,
                                                  const ClipList& clips) {
  return folder.write_atomic(name, write_clip_list_pretty(clips));
}

std::expected<void, std::string> save_active_clips(LibrarySlot& library_db, const fs::path& data,
                                                   const fs::path& project_dir, const ClipList& clips) {
  auto opened = open_data_folder(data);
  if (!opened) return std::unexpected(opened.error());
  return save_active_clips(library_db, *opened, project_dir, clips);
}

std::expected<void, std::string> save_active_clips(LibrarySlot& library_db, const DataFolder& data_folder,
                                                   const fs::path& project_dir, const ClipList& clips) {
  const fs::path& data = data_folder.path;
  // What follows uses this confined path and not the caller's project_dir, which may point
  // anywhere.
  auto dir = confine_project_dir(data, project_dir.native());
  if (!dir) return std::unexpected(dir.error());
  // The confinement resolves a path that no longer exists too: a removed project is said as such.
  auto project = data_folder.project(text::path_text(dir->filename()));
  if (!project) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present and gets
    // the folder's own error.
    if (!fs::exists(fs::symlink_status(*dir, ec))) return std::unexpected(kProjectGone);
    return std::unexpected(project.error());
  }
  // Asked before the write, and again when it fails, because the folder can be removed while it is
  // held; the user then reads that the project is gone, not a write error.
  auto removed = [&] { return files::removed(*project); };
  if (removed()) return std::unexpected(kProjectGone);
  if (auto written = write_clips_file(*project, "clips-active.json", clips); !written) {
    if (removed()) return std::unexpected(kProjectGone);
    // The atomic write left the saved list as it was.
    if (files::no_space(written.error()))
      return std::unexpected(
          std::string("There isn't enough free space to save your clips. Free up some space and try again."));
    return written;
  }
  // The folder's name is the project id (a resolved folder inside "projects" always has one).
  std::string id = text::path_text(dir->filename());
  // Clamped because a plain cast would wrap: 4294967296 clips would be stored as 0, where this
  // stores 4294967295.
  auto count = static_cast<std::uint32_t>(std::min<std::size_t>(clips.size(), UINT32_MAX));
  // Runs only after the file is written, so a failed write leaves the count alone. An error here
  // is returned although the new list is already saved.
  return with_library(library_db, data, [&](library::Connection& db) {
    return library::update_clip_count(db, id, count, static_cast<std::int64_t>(unix_now()));
  });
}

}  // namespace kb
