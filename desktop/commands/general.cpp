// The short general commands: application state, job cancellation, import settings, the
// browsers a link import may borrow a sign-in from, the price of a cloud transcription, and the
// transcript words of a range.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/media/probe.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/text.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/prologue.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/foundation/project_dir.hpp"
#include "desktop/foundation/settings.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/pipeline/tools_state.hpp"

namespace kb {

namespace {

struct BrowserProfile {
  const char* id;
  const char* name;
  const char* folder;  // below the home folder
};

// In SigninBrowser order; Safari has no Linux build and is never offered.
constexpr BrowserProfile kBrowserProfiles[] = {
    {"chrome", "Google Chrome", ".config/google-chrome"},
    {"firefox", "Firefox", ".mozilla/firefox"},
    {"edge", "Microsoft Edge", ".config/microsoft-edge"},
    {"brave", "Brave", ".config/BraveSoftware/Brave-Browser"},
    {"opera", "Opera", ".config/opera"},
    {"vivaldi", "Vivaldi", ".config/vivaldi"},
    {"chromium", "Chromium", ".config/chromium"},
    {"whale", "Naver Whale", ".config/naver-whale"},
};

json::Json installed_browsers() {
  json::Json out = json::Json::array();
  const char* home = std::getenv("HOME");
  if (!home || !*home) return out;
  for (const auto& b : kBrowserProfiles) {
    std::error_code ec;
    // A profile folder left behind by an uninstalled browser still counts.
    if (!std::filesystem::exists(std::filesystem::path(home) / b.folder, ec)) continue;
    json::Json entry = json::Json::object();
    entry["id"] = b.id;
    entry["name"] = b.name;
    out.push_back(std::move(entry));
  }
  return out;
}

// US dollars per started minute of audio.
constexpr double kCloudDollarsPerMinute = 0.006;

CommandResult cloud_transcription_estimate(App& app, const Args& args) {
  auto input = args.text("input");
  auto tools = ffmpeg_tools(app.state);
  if (!tools) return std::unexpected(tools.error());
  auto info = probe_video(tools->ffprobe, input);
  if (!info && info.error().kind == CoreError::Kind::InputNotFound) return std::unexpected(kSourceMissing);
  if (!info) return std::unexpected(info.error().display());
  // A keychain that cannot be read counts as no key.
  auto key = load_api_key(*app.secrets, Provider::openai);
  json::Json out = json::Json::object();
  if (std::isfinite(info->duration)) {
    double minutes = info->duration / 60.0;
    out["minutes"] = minutes;
    out["usd"] = std::ceil(minutes) * kCloudDollarsPerMinute;
  } else {
    out["minutes"] = nullptr;
    out["usd"] = nullptr;
  }
  out["has_key"] = key && !key->empty();
  return out;
}

CommandResult transcript_words(App& app, const Args& args) {
  auto project_dir = args.text("projectDir");
  double start = args.number("start");
  double end = args.number("end");
  auto place = in_project(app, project_dir);
  if (!place) return std::unexpected(place.error());
  // Read through the project folder's descriptor: a link below the data folder is never followed.
  auto project = place->folder();
  auto transcript = project ? load_transcript_file(*project, "transcript.json") : std::nullopt;
  if (!transcript) return std::unexpected("project has no transcript; analyze it first");
  double from = std::isnan(start) ? 0.0 : std::max(start, 0.0);
  json::Json out = json::Json::array();
  for (const auto& w : words_in_range(transcript->words, from, end)) {
    json::Json word = json::Json::object();
    word["start"] = w.start;
    word["end"] = w.end;
    word["text"] = w.text;
    out.push_back(std::move(word));
  }
  return out;
}

}  // namespace

void register_general_commands(CommandTable& t) {
  // Without a data folder the settings read as their defaults.
  t.add("app_state", Runs::at_once, {}, [](App& app, const Args&) -> CommandResult {
    auto data = data_folder(app);
    return json::write(data ? load_settings<AppState>((*data)->root, kAppStateFile) : AppState{});
  });
  t.add("save_app_state", Runs::at_once, {"state"}, [](App& app, const Args& args) -> CommandResult {
    auto state = args.record<AppState>("state");
    auto data = data_folder(app);
    if (!data) return std::unexpected(data.error());
    return null_or_error(save_settings((*data)->root, kAppStateFile, state));
  });
  t.add("cancel_job", Runs::at_once, {"job"}, [](App& app, const Args& args) -> CommandResult {
    app.jobs.cancel(args.text("job"));
    return json::Json(nullptr);
  });
  t.add("import_settings", Runs::at_once, {}, [](App& app, const Args&) -> CommandResult {
    auto data = data_folder(app);
    return json::write(data ? load_settings<ImportSettings>((*data)->root, kImportSettingsFile) : ImportSettings{});
  });
  t.add("save_import_settings", Runs::at_once, {"settings"}, [](App& app, const Args& args) -> CommandResult {
    auto settings = args.record<ImportSettings>("settings");
    auto data = data_folder(app);
    if (!data) return std::unexpected(data.error());
    return null_or_error(save_settings((*data)->root, kImportSettingsFile, settings));
  });
  t.add("installed_browsers", Runs::at_once, {},
        [](App&, const Args&) -> CommandResult { return installed_browsers(); });
  t.add("cloud_transcription_estimate", Runs::at_once, {"input"}, cloud_transcription_estimate);
  t.add("transcript_words", Runs::at_once, {"projectDir", "start", "end"}, transcript_words);
}

}  // namespace kb
