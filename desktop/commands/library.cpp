// The project library commands: the Library, Exports and Insights screens.
#include <limits>

#include "core/library/exports.hpp"
#include "core/library/library.hpp"
#include "core/library/projects.hpp"
#include "core/library/stats.hpp"
#include "core/util/clock.hpp"
#include "core/util/files.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/data_dir.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/library_access.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// A limit is bound as a signed 64-bit integer; anything larger means "all" anyway.
std::int64_t limit_arg(const Args& args, std::uint64_t fallback) {
  std::uint64_t limit = args.optional_uint("limit").value_or(fallback);
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

CommandResult list_projects(App& app, const Args& args) {
  std::int64_t limit = limit_arg(args, 24);
  auto projects = with_library(app, [&](library::Connection& db) { return library::recent_projects(db, limit); });
  if (!projects) return std::unexpected(projects.error());
  // The file checks run after the lock is released; the answer is written in one pass.
  std::string out = "[";
  out.reserve(projects->size() * 384 + 2);
  for (const auto& p : *projects) {
    if (out.size() > 1) out += ',';
    library::append_project_entry(out, p, files::is_regular_file(p.source_path));
  }
  out += ']';
  return json::raw_text(std::move(out));
}

CommandResult delete_project(App& app, const Args& args) {
  std::string id = args.text("id");
  auto dir = data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  fs::path projects_root = *dir / "projects";
  auto found = with_library(app, [&](library::Connection& db) -> CoreResult<std::optional<library::Project>> {
    auto project = library::get_project(db, id);
    if (!project) return project;
    if (auto deleted = library::delete_project_row(db, id); !deleted) return std::unexpected(deleted.error());
    return project;
  });
  if (!found) return std::unexpected(found.error());
  if (*found) library::remove_project_dir(projects_root, (*found)->project_dir);
  return json::Json(nullptr);
}

CommandResult list_exports(App& app, const Args& args) {
  std::int64_t limit = limit_arg(args, 500);
  auto exports = with_library(app, [&](library::Connection& db) { return library::recent_exports(db, limit); });
  if (!exports) return std::unexpected(exports.error());
  json::Json out = json::Json::array();
  for (const auto& e : *exports) out.push_back(library::export_entry(e, files::is_regular_file(e.path)));
  return out;
}

CommandResult usage_stats(App& app, const Args&) {
  auto stats = with_library(app, [&](library::Connection& db) {
    // Taken under the lock, once, before the queries.
    return library::usage_stats(db, static_cast<std::int64_t>(unix_now()));
  });
  if (!stats) return std::unexpected(stats.error());
  return library::stats_json(*stats);
}

}  // namespace

void register_library_commands(CommandTable& t) {
  t.add("list_projects", Runs::at_once, list_projects);
  t.add("delete_project", Runs::at_once, delete_project);
  t.add("list_exports", Runs::at_once, list_exports);
  t.add("usage_stats", Runs::at_once, usage_stats);
}

}  // namespace kb
