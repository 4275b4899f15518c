// The one confinement check for paths and names that come from the page.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kb {

inline constexpr const char* kNotAProject = "not a Kettlebrim project";
// The answer for a project whose folder was removed (while a command worked on it or before).
inline constexpr const char* kProjectGone = "This project no longer exists.";
// A source video that is gone.
inline constexpr const char* kSourceMissing = "The source video is missing. Was it moved or deleted?";

// The project folder, resolved (links and ".." followed), when it is a folder right inside the
// data folder `data`'s "projects" (or nothing is there); else "not a Kettlebrim project".
std::expected<std::filesystem::path, std::string> confine_project_dir(const std::filesystem::path& data,
                                                                      std::string_view project_dir);

// A single plain file name: letters, digits, ".", "_" and "-" only, and not "." or "..".
bool is_plain_file_name(std::string_view name);

}  // namespace kb
