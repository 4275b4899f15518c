// The render plan of one clip: everything the renderer needs, built from the project folder's
// transcript, a probe of the source, the caption style and the face-following keyframes (kept per
// clip range in "reframe"), and never changed by the renderer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/captions/aspect.hpp"
#include "core/captions/subtitles.hpp"
#include "core/clips/clip.hpp"
#include "core/faces/reframe.hpp"
#include "core/media/source_fixes.hpp"
#include "core/media/source_seek.hpp"
#include "core/media/tools.hpp"
#include "core/util/files.hpp"

namespace kb {

using faces::CropKeyframe;

inline constexpr double kShortestClip = 0.5;
inline constexpr double kReframeShare = 0.98;

struct CropPlan {
  std::uint32_t width = 0;  // crop box in source pixels (display pixels for a non-square source), even
  std::uint32_t height = 0;
  std::vector<CropKeyframe> keyframes;  // never empty, sorted by t, finite
};

struct AudioPlan {
  bool enabled = false;  // the source has sound
  bool loudnorm = true;
  double target_lufs = -14.0;
};

struct PicturePlan {
  double ends_at = 0;    // where the video stream says it ends, seconds; 0 when it says nothing
  double starts_at = 0;  // where its first frame lies on the file's time line, seconds
};

struct RenderPlan {
  std::uint32_t version = 1;
  std::string clip_id;
  std::filesystem::path source;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  double start = 0;  // seconds in the source
  double end = 0;
  Aspect aspect = Aspect::vertical;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  double fps = 30;
  CropPlan crop;
  std::optional<CaptionTrack> captions;
  AudioPlan audio;
  PicturePlan picture;  // not part of the JSON form
  FixPlan fixes;        // not part of the JSON form; squared to source_width × source_height
  SeekPlan seek;        // not part of the JSON form
};

// The compact JSON object of a plan, keys in declared order.
json::Json write_render_plan(const RenderPlan& plan);
// Its `captions` member: null or {style, lines}.
json::Json write_captions_field(const std::optional<CaptionTrack>& captions);
// Its `audio` member.
json::Json write_audio_field(const AudioPlan& audio);

// "12.30-47.05-vertical.json": the clip's own start and end, before any clamping.
std::string keyframes_file_name(double start, double end, Aspect aspect);
// Pretty JSON through "<name>.tmp" and a rename. Error: the operating system's text.
std::expected<void, std::string> write_keyframes_file(const std::filesystem::path& path,
                                                      const std::vector<CropKeyframe>& keyframes);
// The stored list (objects or [t, cx, cy] arrays); none when missing or invalid.
std::optional<std::vector<CropKeyframe>> read_keyframes_file(const std::filesystem::path& path);
// The same by name in `folder` (the project's "reframe"), through its descriptor; the write is
// the folder's atomic write.
std::expected<void, std::string> write_keyframes_file(const files::Folder& folder, std::string_view name,
                                                      const std::vector<CropKeyframe>& keyframes);
std::optional<std::vector<CropKeyframe>> read_keyframes_file(const files::Folder& folder, std::string_view name);

// `filters` is asked only when the face-following sampling of the source needs a fix's filters.
std::expected<RenderPlan, std::string> build_render_plan(const FfmpegTools& tools,
                                                         const std::filesystem::path& project_dir,
                                                         const std::filesystem::path& source, const Clip& clip,
                                                         Aspect aspect, const std::optional<std::string>& style_id,
                                                         const std::optional<std::string>& font,
                                                         const FilterLookup& filters = {});
// The same for the project folder the job holds: "transcript.json" and "reframe/" are reached
// through it, never by path.
std::expected<RenderPlan, std::string> build_render_plan(const FfmpegTools& tools, const files::Folder& project,
                                                         const std::filesystem::path& source, const Clip& clip,
                                                         Aspect aspect, const std::optional<std::string>& style_id,
                                                         const std::optional<std::string>& font,
                                                         const FilterLookup& filters = {});

}  // namespace kb
