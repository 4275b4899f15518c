// Projects: one `projects` row per analysed source video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/library/sqlite.hpp"
#include "core/util/json.hpp"

namespace kb::library {

struct Project {
  std::string id;
  std::string title;
  std::filesystem::path source_path;
  std::optional<std::string> source_url;
  std::filesystem::path project_dir;
  std::optional<std::filesystem::path> thumbnail;
  double duration = 0;
  std::uint32_t clip_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// One row of a query over `projects`, columns found by name with strict types.
DbResult<Project> project_from_row(const Statement& row);

CoreResult<std::optional<Project>> get_project(Connection& db, const std::string& id);
// Inserts, or updates the row with that id: keeps `created_at`, and keeps the stored
// `source_url` and `thumbnail` when the new ones are none.
CoreResult<void> upsert_project(Connection& db, const Project& project);
// An id without a row changes nothing.
CoreResult<void> update_clip_count(Connection& db, const std::string& id, std::uint32_t clip_count,
                                   std::int64_t updated_at);
CoreResult<void> delete_project_row(Connection& db, const std::string& id);

// Removes `project_dir` with everything in it when it is a folder right inside `projects_root`
// once ".." is folded, reached through descriptors from the root's parent: anything else (a path
// that climbs out, a link at the root or at the project) is left alone, and a link inside is
// removed, never followed. Failures are ignored. True when the folder was removed.
bool remove_project_dir(const std::filesystem::path& projects_root, const std::filesystem::path& project_dir);

// The list answer of the `limit` most recently updated projects, written straight from the rows
// under the caller's lock with every `source_exists` false; the look at the file system comes
// after the lock, and `finish_project_list` then sets the true ones in place.
struct ProjectListText {
  std::string text;                            // the JSON array
  std::vector<std::size_t> ends;               // where each entry's `source_exists` value ends
  std::vector<std::filesystem::path> sources;  // each entry's source path
};
CoreResult<ProjectListText> recent_project_list(Connection& db, std::int64_t limit);

// The array with each entry's `source_exists` as `present` says.
std::string finish_project_list(ProjectListText list, const std::vector<bool>& present);

}  // namespace kb::library
