// The project library commands: the Library, Exports and Insights screens.
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/library/exports.hpp"
#include "core/library/library.hpp"
#include "core/library/projects.hpp"
#include "core/library/stats.hpp"
#include "core/util/clock.hpp"
#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/foundation/project_dir.hpp"
#include "desktop/pipeline/library_access.hpp"
#include "desktop/pipeline/project_jobs.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// A limit is bound as a signed 64-bit integer; anything larger means "all" anyway.
std::int64_t limit_arg(const Args& args, std::uint64_t fallback) {
  std::uint64_t limit = args.optional_uint("limit").value_or(fallback);
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

// Whether a project's source is still a regular file. Sources in one folder share a look at
// the folder: when it is gone, no file in it is asked about.
class SourceCheck {
 public:
  bool present(const fs::path& source) {
    std::string_view text = source.native();
    auto slash = text.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
      auto [folder, added] = folders_.try_emplace(text.substr(0, slash), false);
      if (added) {
        std::error_code ec;
        folder->second = fs::is_directory(fs::path(folder->first), ec);
      }
      if (!folder->second) return false;
    }
    return files::is_regular_file(source);
  }

 private:
  std::unordered_map<std::string_view, bool> folders_;  // views into the rows, which outlive this
};

CommandResult list_projects(App& app, const Args& args) {
  std::int64_t limit = limit_arg(args, 24);
  auto data = data_folder(app);
  if (!data) return std::unexpected(data.error());
  auto list = with_library(app.state.library_db, (*data)->path,
                           [&](library::Connection& db) { return library::recent_project_list(db, limit); });
  if (!list) return std::unexpected(list.error());
  // The file checks run after the lock is released.
  SourceCheck sources;
  std::vector<bool> present;
  present.reserve(list->sources.size());
  for (const auto& source : list->sources) present.push_back(sources.present(source));
  return json::raw_text(library::finish_project_list(std::move(*list), present));
}

CommandResult delete_project(App& app, const Args& args) {
  std::string id = args.text("id");
  auto held = data_folder(app);
  if (!held) return std::unexpected(held.error());
  const fs::path& data = (*held)->path;
  fs::path projects_root = data / "projects";
  auto found =
      with_library(app.state.library_db, data, [&](library::Connection& db) { return library::get_project(db, id); });
  if (!found) return std::unexpected(found.error());
  // A project folder is held from before its row goes until it is gone: refused while a job of
  // the project is at work, in any process, and no job begins in it meanwhile.
  std::optional<fs::path> folder;
  std::optional<ProjectJobs::Removal> hold;
  if (*found) {
    if (auto confined = confine_project_dir(data, (*found)->project_dir.native())) folder = std::move(*confined);
    if (folder) {
      auto held = ProjectJobs::hold_for_removal(*folder);
      if (!held) return std::unexpected(std::string(held.error()));
      hold.emplace(std::move(*held));
    }
  }
  auto deleted = with_library(app.state.library_db, data,
                              [&](library::Connection& db) { return library::delete_project_row(db, id); });
  if (!deleted) return std::unexpected(deleted.error());
  if (*found && !library::remove_project_dir(projects_root, (*found)->project_dir) && folder) {
    std::error_code ec;
    if (fs::symlink_status(*folder, ec).type() != fs::file_type::not_found)
      return std::unexpected(fmt::format(
          "The project was removed from the library, but its folder couldn't be deleted ({}). Delete it by hand to "
          "free its space.",
          text::visible(folder->native())));
  }
  return json::Json(nullptr);
}

CommandResult list_exports(App& app, const Args& args) {
  std::int64_t limit = limit_arg(args, 500);
  auto data = data_folder(app);
  if (!data) return std::unexpected(data.error());
  auto exports = with_library(app.state.library_db, (*data)->path,
                              [&](library::Connection& db) { return library::recent_exports(db, limit); });
  if (!exports) return std::unexpected(exports.error());
  json::Json out = json::Json::array();
  for (const auto& e : *exports) out.push_back(library::export_entry(e, files::is_regular_file(e.path)));
  return out;
}

CommandResult usage_stats(App& app, const Args&) {
  auto data = data_folder(app);
  if (!data) return std::unexpected(data.error());
  auto stats = with_library(app.state.library_db, (*data)->path, [&](library::Connection& db) {
    // Taken under the lock, once, before the queries.
    return library::usage_stats(db, static_cast<std::int64_t>(unix_now()));
  });
  if (!stats) return std::unexpected(stats.error());
  return library::stats_json(*stats);
}

}  // namespace

void register_library_commands(CommandTable& t) {
  t.add("list_projects", Runs::at_once, {"limit"}, list_projects);
  t.add("delete_project", Runs::at_once, {"id"}, delete_project);
  t.add("list_exports", Runs::at_once, {"limit"}, list_exports);
  t.add("usage_stats", Runs::at_once, {}, usage_stats);
}

}  // namespace kb
