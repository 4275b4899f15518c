// The clip-list files of a project folder: "clips.json" (the first list found) and
// "clips-active.json" (the user's current list).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clips/clip.hpp"
#include "core/util/files.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/pipeline/state.hpp"

namespace kb {

// The list in a clip file; none when the file is missing, unreadable or not a clip list.
std::optional<ClipList> read_clip_file(const std::filesystem::path& path);

// The pretty list through a new temporary sibling and a rename. Error: the system's text.
std::expected<void, std::string> write_clips_file(const std::filesystem::path& path, const ClipList& clips);
// The same by name in the project folder the job holds, through its descriptor.
std::optional<ClipList> read_clip_file(const files::Folder& folder, std::string_view name);
std::expected<void, std::string> write_clips_file(const files::Folder& folder, std::string_view name,
                                                  const ClipList& clips);

// Stores `clips` as the project's "clips-active.json" (the folder confined to the data folder
// `data`'s "projects" first), then sets the project's clip count and update time in the library
// (a project without a row is fine). The file is written before the library is locked.
std::expected<void, std::string> save_active_clips(LibrarySlot& library_db, const std::filesystem::path& data,
                                                   const std::filesystem::path& project_dir, const ClipList& clips);
// The same in the data folder the app holds: the file is written through the project folder's
// descriptor, never by its path.
std::expected<void, std::string> save_active_clips(LibrarySlot& library_db, const DataFolder& data,
                                                   const std::filesystem::path& project_dir, const ClipList& clips);

}  // namespace kb
