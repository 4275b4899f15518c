// "pipeline://progress": how a long job tells the interface how far it has got.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.hpp"
#include "desktop/foundation/events.hpp"

namespace kb {

// `waiting`: an analysis waits for another analysis of its project (in another window) to end.
enum class Stage { tools, download, audio, transcribe, find_clips, render, waiting };

struct ProgressPayload {
  std::string job;
  Stage stage = Stage::audio;
  double progress = 0;
  std::optional<std::string> clip_id;
};

inline constexpr std::string_view kPipelineProgressEvent = "pipeline://progress";

// One event per call with exactly the values given: never clamped, thinned or de-duplicated.
// Delivery failures are the sink's; the job goes on.
void emit_progress(EventSink& events, const std::string& job, Stage stage, const std::optional<std::string>& clip_id,
                   double progress);

}  // namespace kb

template <>
struct kb::json::Enum<kb::Stage> {
  static constexpr std::string_view name = "Stage";
  static constexpr std::array<std::string_view, 7> ids{"tools",      "download", "audio",  "transcribe",
                                                       "find_clips", "render",   "waiting"};
};

template <>
struct kb::json::Record<kb::ProgressPayload> {
  static constexpr std::string_view name = "ProgressPayload";
  static constexpr auto fields =
      std::make_tuple(field("job", &ProgressPayload::job), field("stage", &ProgressPayload::stage),
                      field("progress", &ProgressPayload::progress), field("clip_id", &ProgressPayload::clip_id));
};
