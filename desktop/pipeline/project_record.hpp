// What the library keeps of an analysed project: its title and its row, written once the
// analysis's answer is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/projects.hpp"
#include "core/util/files.hpp"
#include "desktop/pipeline/analysis.hpp"
#include "desktop/pipeline/state.hpp"

namespace kb {

// The stored row, when the library (of the data folder `data`) can be read; any failure counts as
// no row.
std::optional<library::Project> stored_project(LibrarySlot& library_db, const std::filesystem::path& data,
                                               const std::string& id);

// The title asked for when it shows a character, else the stored row's, else the file's name.
std::string project_title(const std::optional<std::string>& asked, const std::optional<library::Project>& stored,
                          const std::filesystem::path& source);

// The file stem with every "_" and "." turned into a space ("My_Talk.final.mp4" -> "My Talk final").
std::string title_from_path(const std::filesystem::path& path);

// An empty image (left by an older build or a full disk) counts as none, so it is made again.
bool usable_thumbnail(const std::filesystem::path& path);
// The same for the entry `name` of the held project folder: a regular file of ours, not empty.
bool usable_thumbnail(const files::Folder& folder, std::string_view name);

// The row of an opened project at `now`; a stored row keeps its creation time.
library::Project project_row(const OpenedProject& opened, const std::optional<std::string>& source_url,
                             const std::optional<library::Project>& stored, const std::filesystem::path& thumbnail,
                             std::int64_t now);

// Writes the row; a library that cannot be written is logged, as the project is usable without it.
void record_project(LibrarySlot& library_db, const std::filesystem::path& data, const library::Project& row);

}  // namespace kb
