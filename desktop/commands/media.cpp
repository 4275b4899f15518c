// The environment check and the media probe.
#include <future>
#include <optional>
#include <system_error>

#include "core/media/encoders.hpp"
#include "core/media/probe.hpp"
#include "core/media/tools.hpp"
#include "core/util/text.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/pipeline/tools_state.hpp"

namespace kb {

namespace {

CommandResult environment(App& app) {
  json::Json report = json::Json::object();
  auto tools = ffmpeg_tools(app.state);
  if (!tools) {
    report["ffmpeg"] = nullptr;
    report["encoders"] = json::Json::array();
    report["captions_supported"] = false;
    report["error"] = tools.error();
    return report;
  }
  report["ffmpeg"] = text::path_text(tools->ffmpeg);
  // The first call takes the listing started at start-up; the others list while they wait for
  // the encoder check.
  std::future<bool> listing = take_early_listing(app.state);
  if (!listing.valid()) {
    try {
      listing = std::async(std::launch::async, lists_subtitles_filter, tools->ffmpeg);
    } catch (const std::system_error&) {
      // no thread to spare: listed below, after the encoders
    }
  }
  json::Json encoders = json::Json::array();
  for (auto e : usable_encoders(app.state, *tools)) encoders.push_back(write_encoder(e));
  report["encoders"] = std::move(encoders);
  std::optional<bool> listed;
  if (listing.valid()) {
    try {
      listed = listing.get();
    } catch (const std::future_error&) {
      // the start-up listing died with its task: list again
    }
  }
  report["captions_supported"] = listed ? *listed : lists_subtitles_filter(tools->ffmpeg);
  report["error"] = nullptr;
  return report;
}

}  // namespace

void register_media_commands(CommandTable& t) {
  t.add("environment", Runs::at_once, {}, [](App& app, const Args&) -> CommandResult { return environment(app); });
  t.add("probe_media", Runs::at_once, {"path"}, [](App& app, const Args& args) -> CommandResult {
    auto path = args.text("path");
    auto tools = ffmpeg_tools(app.state);
    if (!tools) return std::unexpected(tools.error());
    auto info = probe_video(tools->ffprobe, path);
    if (!info) return std::unexpected(info.error().display());
    return write_media_info(*info);
  });
}

}  // namespace kb
