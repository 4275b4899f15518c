// The AI commands: the provider list, the AI settings, the estimate, the clip search and the
// provider test. Keychain reads and provider requests block, so they go to the blocking pool.
#include <array>
#include <filesystem>

#include "core/ai/llm_provider.hpp"
#include "core/ai/prices.hpp"
#include "core/library/ai_runs.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/ai/ai_settings.hpp"
#include "desktop/ai/endpoints.hpp"
#include "desktop/ai/estimate.hpp"
#include "desktop/ai/find_clips.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/prologue.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/pipeline/clip_files.hpp"
#include "desktop/pipeline/library_access.hpp"

namespace kb {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Each handler reads its arguments, does its work and answers with JSON or an error text. The clip
// search takes the longest path: it confines the project folder, resolves the provider
// configuration, runs the job, then saves the clips and records the run in the library database.
// The estimate reads the same arguments but is handed no key store, and the provider test uses a
// configuration without a project. Settings are loaded and saved through one path derived from the
// data folder.
CommandResult ai_providers(App& app, const Args&) {
  auto secrets = app.secrets;
  // Read fresh on every call; a keychain failure reads as no key.
  auto has_key = app.runtime.blocking([&] {
    // Slots are indexed by the provider's enum value, not by its row in the table, so each value
    // must stay below the table's size. The list built further down looks its flags up the same
    // way.
    std::array<bool, kProviderDefaults.size()> out{};
    for (const auto& d : kProviderDefaults) {
      auto key = load_api_key(*secrets, d.provider);
      // A stored but empty key counts as no key.
      out[static_cast<std::size_t>(d.provider)] = key && !key->empty();
    }
    return out;
  });
  auto table = price_table();
  Json list = Json::array();
  for (const auto& d : kProviderDefaults) {
    Json entry = Json::object();
    entry["id"] = std::string(provider_id(d.provider));
    entry["name"] = std::string(d.name);
    entry["needs_key"] = d.needs_key();
    entry["has_key"] = has_key[static_cast<std::size_t>(d.provider)];
    entry["default_model"] = std::string(d.default_model);
    // A provider without a default address gets null rather than an empty string.
    entry["default_base_url"] = d.default_base_url.empty() ? Json(nullptr) : Json(std::string(d.default_base_url));
    Json models = Json::array();
    // The price table is one flat list for all providers, so it is filtered once per provider.
    // Rows keep their table order, and a provider with no rows gets an empty array.
    for (const auto& row : table.models)
      if (row.provider == d.provider) models.push_back(write_model_price(row));
    entry["models"] = std::move(models);
    entry["description"] = std::string(d.description);
    entry["key_placeholder"] = std::string(d.key_placeholder);
    list.push_back(std::move(entry));
  }
  return list;
}

CommandResult ai_settings(App& app, const Args&) {
  auto data = data_folder(app);
  if (!data) return std::unexpected(data.error());
  auto path = ai_settings_path((*data)->path);
  if (!path) return std::unexpected(path.error());
  return json::write(load_ai_settings(path));
}

CommandResult save_ai_settings_command(App& app, const Args& args) {
  auto settings = args.record<AiSettings>("settings");
  auto data = data_folder(app);
  if (!data) return std::unexpected(data.error());
  // The path result is passed on unopened, so an error in it is left for save_ai_settings to
  // handle.
  return null_or_error(save_ai_settings(ai_settings_path((*data)->path), settings));
}

CommandResult estimate(App& app, const Args& args) {
  auto dir_text = args.text("projectDir");
  auto target = args.record<AiTarget>("target");
  auto focus = args.optional_text("customPrompt");
  auto project = in_project(app, dir_text);
  if (!project) return std::unexpected(project.error());
  auto e = estimate_ai(project->dir, target, focus);
  if (!e) return std::unexpected(e.error());
  return write_ai_estimate(*e);
}

// Returns nothing on purpose of its callers' flow: a failed write is logged and the search result
// still reaches the user. The project id is the last component of the folder, so the caller must
// pass the confined path.
void record_run(App& app, const fs::path& data, const fs::path& dir, const AiRun& run) {
  library::AiRunRecord record;
  record.project_id = text::path_text(dir.filename());
  record.provider = std::string(provider_id(run.provider));
  record.model = run.model;
  record.cost_usd = run.cost_usd;
  // The count saturates instead of wrapping: 5,000,000,000 clips would be recorded as
  // 4,294,967,295, where a plain cast would give 705,032,704.
  record.clips = static_cast<std::uint32_t>(std::min<std::size_t>(run.clips.size(), UINT32_MAX));
  record.cached = run.cached;
  auto recorded = with_library(app.state.library_db, data,
                               [&](library::Connection& db) { return library::record_ai_run(db, record); });
  if (!recorded) log::app()->warn("could not record AI run error={}", recorded.error());
}

CommandResult find_clips_with_ai(App& app, const Args& args) {
  auto dir_text = args.text("projectDir");
  auto target = args.record<AiTarget>("target");
  auto focus = args.optional_text("customPrompt");
  // Confined before any file is read; the canonical path ends in the project id.
  auto project = in_project(app, dir_text);
  if (!project) return std::unexpected(project.error());
  const fs::path& dir = project->dir;
  auto secrets = app.secrets;
  // Resolved before the job starts, so a configuration error ends the command with no clips saved
  // and no run recorded.
  auto config = app.runtime.blocking([&] { return provider_config_for_target(*secrets, target); });
  if (!config) return std::unexpected(config.error());
  auto endpoints = provider_endpoints();
  auto run = app.runtime.blocking([&] { return find_clips_job(dir, target, std::move(*config), focus, endpoints); });
  if (!run) return std::unexpected(run.error());
  // By now the search has succeeded, so a failed save is only logged and the clips are still
  // returned.
  if (auto saved = save_active_clips(app.state.library_db, project->data, dir, run->clips); !saved)
    log::app()->warn("could not save active clips error={}", saved.error());
  record_run(app, project->data.path, dir, *run);
  return write_ai_run(*run);
}

CommandResult test_provider(App& app, const Args& args) {
  auto target = args.record<AiTarget>("target");
  auto secrets = app.secrets;
  auto config = app.runtime.blocking([&] { return provider_config_for_target(*secrets, target); });
  if (!config) return std::unexpected(config.error());
  auto endpoints = provider_endpoints();
  return null_or_error(app.runtime.blocking([&] { return test_provider_job(std::move(*config), endpoints); }));
}

}  // namespace

// The handlers that wait on the blocking pool are registered as tasks, the others run at once. A
// handler that gains a blocking call has to change its row too.
void register_ai_commands(CommandTable& t) {
  t.add("ai_providers", Runs::as_task, {}, ai_providers);
  t.add("ai_settings", Runs::at_once, {}, ai_settings);
  t.add("save_ai_settings", Runs::at_once, {"settings"}, save_ai_settings_command);
  t.add("estimate_ai", Runs::at_once, {"projectDir", "target", "customPrompt"}, estimate);
  t.add("find_clips_with_ai", Runs::as_task, {"projectDir", "target", "customPrompt"}, find_clips_with_ai);
  t.add("test_provider", Runs::as_task, {"target"}, test_provider);
}

}  // namespace kb
