// The clip renderer: one render plan becomes one MP4 — cut, face-following crop, scale, burned-in
// captions, even loudness, H.264 from the first usable encoder that succeeds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/media/encoder.hpp"
#include "core/media/source_fixes.hpp"
#include "core/render/render_plan.hpp"
#include "core/util/files.hpp"
#include "core/util/progress.hpp"

namespace kb {

struct RenderOptions {
  std::vector<Encoder> encoders;  // in the order to try; empty = detect them here
  std::optional<std::filesystem::path> fonts_folder;
  Progress progress;       // rendered fraction 0...1
  std::stop_token cancel;  // a stop request = stop
  FilterSupport filters;
};

struct RenderOutput {
  std::filesystem::path path;  // absolute
  Encoder encoder;
};

// Bit/s: about 0.16 bit per pixel per frame (frame rates above 60 count as 60), 2 to 20 Mbit/s.
std::uint32_t render_bit_rate(std::uint32_t width, std::uint32_t height, double fps);

// An FFmpeg expression in `t` through the (t, v) pairs, given in time order: v0 before the first,
// linear between neighbours, the last value after the last. The choice is a balanced tree of
// if(lt(t, ...)) tests: FFmpeg's parser rejects a chain nested 99 deep.
std::string keyframe_expr(std::span<const std::pair<double, double>> pairs);

// Escaping for a value inside a filter's option list ("\", "'" and ":" get a backslash) and then
// for the filter description inside the graph ("\", "'", "[", "]", "," and ";").
std::string escape_filter_option(std::string_view text);
std::string escape_filter_graph(std::string_view text);
// A path as a filter option value in a graph: both levels in turn.
std::string escape_filter_path(std::string_view path);

// The video filter graph of the plan, with the subtitle file name (resolved against FFmpeg's
// working folder) and the fonts folder when given. The source fixes the plan asks for come first
// (deinterlacing, square pixels) and last (HDR tone-mapped to BT.709), each when `filters` allow.
std::string render_video_filter(const RenderPlan& plan, const std::optional<std::filesystem::path>& subtitle_name,
                                const std::optional<std::filesystem::path>& fonts_folder,
                                const FilterSupport& filters = {});
// True when the clip comes out in BT.709 and is tagged so: every SDR source (converted when its
// matrix is another) and an HDR one once tone-mapped.
bool bt709_output(const RenderPlan& plan, const FilterSupport& filters);
// The audio filter when the plan has sound: the sound put on the clip's time line, the sound's
// fixes, then, when it evens out loudness, the fixed gain or one-pass loudnorm.
std::optional<std::string> render_audio_filter(const RenderPlan& plan, std::optional<double> gain,
                                               const FilterSupport& filters = {});

// A filter longer than this goes to a script file: one argument may hold at most 128 KiB.
inline constexpr std::size_t kFilterArgumentLimit = 96 * 1024;

// FFmpeg's arguments for one attempt. `video_filter_script` replaces "-vf" with
// "-filter_script:v" and that file; `bt709_tags` marks the output as BT.709. Both streams last
// exactly the clip's length: the sound is padded with silence. A clip that begins before the
// source's picture reads its sound from a second input of the source.
std::vector<std::string> render_arguments(const RenderPlan& plan, const std::string& video_filter,
                                          const std::optional<std::filesystem::path>& video_filter_script,
                                          const std::optional<std::string>& audio_filter, Encoder encoder,
                                          std::uint32_t bit_rate, const std::filesystem::path& output,
                                          bool bt709_tags = false);

// The failure of a render that came out shorter than its range because the source ends early.
CoreError source_ends_early(double source_end);
// The failure of a render whose output folder was removed while it ran (no encoder is tried after).
CoreError output_folder_removed(const std::filesystem::path& folder);
// The failure of a render whose picture stops inside its range while the sound goes on.
CoreError picture_ends_early(double picture_end);

// The failure of a finished FFmpeg run whose output falls short of the clip's range by more than
// three frames or a quarter second, whichever is longer (the source ends early, or only its
// picture does); none when it is whole. `out_time` is the output time FFmpeg last reported, `frames` the video
// frames it wrote.
std::optional<CoreError> short_output_failure(const RenderPlan& plan, std::optional<double> out_time,
                                              std::int64_t frames);

// Renders the plan into `output` (its folder created). FFmpeg writes a temporary sibling that
// replaces `output` only once complete, so a failed or cancelled render leaves an earlier file
// of that name untouched. The subtitle file "<output stem>.ass" is written beside it, kept with
// a finished clip and removed with a failed or cancelled one (unless an earlier file remains).
CoreResult<RenderOutput> render_clip(const std::filesystem::path& ffmpeg, const RenderPlan& plan,
                                     const std::filesystem::path& output, const RenderOptions& options);
// The same into the entry `name` of `folder`: the partial file, the subtitles and the filter
// script are made and published through the folder, which is FFmpeg's working folder (by its
// descriptor), whatever is renamed over its name meanwhile.
CoreResult<RenderOutput> render_clip(const std::filesystem::path& ffmpeg, const RenderPlan& plan,
                                     const files::Folder& folder, std::string_view name, const RenderOptions& options);

}  // namespace kb
