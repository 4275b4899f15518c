// The export job: renders a project's clips one after another into "exports", reports progress
// per clip, obeys cancellation and records every finished file in the project library.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/captions/aspect.hpp"
#include "core/clips/clip.hpp"
#include "core/media/encoder.hpp"
#include "desktop/pipeline/parts.hpp"

namespace kb {

struct RenderRequest {
  std::string job;
  std::string project_dir;
  std::string input;
  ClipList clips;
  Aspect aspect = Aspect::vertical;
  std::optional<std::string> style_id;
  std::optional<std::string> font;
};

struct ExportedClip {
  std::string clip_id;
  std::filesystem::path output;
  Encoder encoder;
};

// The answer list: [{clip_id, output, encoder}, ...].
json::Json write_exported_clips(const std::vector<ExportedClip>& clips);

// What the job needs beyond the request, settled before it starts.
struct ExportContext {
  std::filesystem::path project_dir;  // the request's folder, confined
  FfmpegTools tools;
  std::vector<Encoder> encoders;
  std::optional<std::filesystem::path> fonts_folder;
  std::stop_token cancel;
};

// The blocking body, run on the blocking pool.
std::expected<std::vector<ExportedClip>, std::string> export_job(const PipelineParts& parts,
                                                                 const RenderRequest& request,
                                                                 const ExportContext& context);

// The refusal of a clip whose times no plan can be made from (a time that is not a finite
// number, a start before 0, an end not after the start); none for a clip that may be planned.
// `render_clips` and `plan_for_clip` check every clip with it before anything runs.
std::optional<std::string> impossible_clip_times(const Clip& clip);

// The command body of `render_clips`: checks, registration, the job on the blocking pool.
std::expected<json::Json, std::string> render_clips(const PipelineParts& parts, const RenderRequest& request);

}  // namespace kb

template <>
struct kb::json::Record<kb::RenderRequest> {
  static constexpr std::string_view name = "RenderRequest";
  static constexpr auto fields =
      std::make_tuple(required("job", &RenderRequest::job), required("project_dir", &RenderRequest::project_dir),
                      required("input", &RenderRequest::input), required("clips", &RenderRequest::clips),
                      required("aspect", &RenderRequest::aspect), field("style_id", &RenderRequest::style_id),
                      field("font", &RenderRequest::font));
};
