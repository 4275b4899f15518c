/*
 * Builds the render plan of one clip: it checks the transcript, probes the source, picks a caption
 * preset, clamps the clip to the source's length and finds the crop path. Control runs from the
 * path overload of build_render_plan, which opens the project folder, to the folder overload,
 * which does the work and calls reframe only when the crop box cuts away enough of the frame.
 * reframe reads keyframes from the "reframe" folder or computes and stores them, and each of its
 * failures ends in a centred crop, not an error. The JSON writers turn a finished plan, or its
 * captions and audio alone, into objects.
 */
#include "core/render/render_plan.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/captions/lines.hpp"
#include "core/captions/style.hpp"
#include "core/faces/detector.hpp"
#include "core/media/probe.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

constexpr double kTargetLufs = -14.0;
// Caps the plan's frame rate; slower sources keep their own.
constexpr double kMaxFps = 60;
// Stands in when the probe reports no frame rate, since the plan needs one above zero.
constexpr double kDefaultFps = 30;

// `start` and `end` must be the clamped range the plan carries, so that the words are grouped for
// the same stretch that is rendered.
CaptionTrack caption_track(const Transcript& transcript, CaptionStyle style, double start, double end) {
  return CaptionTrack{std::move(style), group_caption_lines(transcript.words, start, end)};
}

// All three numbers count: a NaN in `t` alone would break the ordering that the sort in
// build_render_plan relies on.
bool finite(const CropKeyframe& k) { return std::isfinite(k.t) && std::isfinite(k.cx) && std::isfinite(k.cy); }

// Cached keyframes when the file holds a valid list, else freshly computed ones (stored for the
// next plan); none means a centred crop.
std::optional<std::vector<CropKeyframe>> reframe(const FfmpegTools& tools, const files::Folder& project,
                                                 const fs::path& source, const Clip& clip, double start, double length,
                                                 const MediaInfo& info, Aspect aspect, const FixPlan& fixes,
                                                 const FilterLookup& filters) {
  // Named after the clip's unclamped range, while the sampling below uses the clamped `start` and
  // `length`.
  const std::string cache = keyframes_file_name(clip.start, clip.end, aspect);
  // A link at "reframe" is never followed: no folder, no cache.
  if (auto folder = project.sub("reframe")) {
    // An unreadable or invalid entry is simply a miss: the keyframes are computed again and the
    // write at the end replaces it.
    if (auto stored = read_keyframes_file(*folder, cache)) return stored;
  }
  // Without a detector nothing is stored, so a later plan for the same range tries again instead
  // of finding a centred crop in the cache.
  auto detector = faces::shared_face_detector();
  if (!detector) return std::nullopt;
  // The lookup may be empty, so it is tested before the call. When the fixes need no listing, it
  // isn't asked and the default FilterSupport is passed on.
  const FilterSupport support = filters && needs_filter_listing(fixes) ? filters() : FilterSupport{};
  auto computed = faces::compute_crop_keyframes(tools.ffmpeg, *detector, source, start, length, info.width, info.height,
                                                {aspect_ratio_width(aspect), aspect_ratio_height(aspect)}, fixes,
                                                support, plan_seek(info, start));
  // Returns before the write, so a failed run leaves no cache entry.
  if (!computed) {
    log::app()->warn("reframing failed; using a centered crop error={}", computed.error().display());
    return std::nullopt;
  }
  // The cache is an optimisation: a folder or file that cannot be written costs a recomputation.
  // Never into a folder a link leads to.
  if (auto folder = project.sub("reframe", true)) (void)write_keyframes_file(*folder, cache, *computed);
  return std::move(*computed);
}

}  // namespace

// No captions becomes JSON null, not an object with an empty `lines` array.
json::Json write_captions_field(const std::optional<CaptionTrack>& captions) {
  if (!captions) return nullptr;
  json::Json lines = json::Json::array();
  for (const auto& line : captions->lines) {
    json::Json words = json::Json::array();
    for (const auto& w : line.words) {
      json::Json word = json::Json::object();
      word["start"] = w.start;
      word["end"] = w.end;
      word["text"] = w.text;
      words.push_back(std::move(word));
    }
    json::Json l = json::Json::object();
    l["start"] = line.start;
    l["end"] = line.end;
    l["words"] = std::move(words);
    lines.push_back(std::move(l));
  }
  json::Json out = json::Json::object();
  out["style"] = write_caption_style(captions->style);
  out["lines"] = std::move(lines);
  return out;
}

json::Json write_audio_field(const AudioPlan& audio) {
  json::Json out = json::Json::object();
  out["enabled"] = audio.enabled;
  out["loudnorm"] = audio.loudnorm;
  out["target_lufs"] = audio.target_lufs;
  return out;
}

json::Json write_render_plan(const RenderPlan& plan) {
  json::Json crop = json::Json::object();
  crop["width"] = plan.crop.width;
  crop["height"] = plan.crop.height;
  crop["keyframes"] = json::write(plan.crop.keyframes);
  // Keys are set in the order RenderPlan declares its fields, which the header promises; a new
  // field belongs at its matching place here.
  json::Json out = json::Json::object();
  out["version"] = plan.version;
  out["clip_id"] = plan.clip_id;
  out["source"] = text::path_text(plan.source);
  out["source_width"] = plan.source_width;
  out["source_height"] = plan.source_height;
  out["start"] = plan.start;
  out["end"] = plan.end;
  out["aspect"] = json::write(plan.aspect);
  out["output_width"] = plan.output_width;
  out["output_height"] = plan.output_height;
  out["fps"] = plan.fps;
  out["crop"] = std::move(crop);
  out["captions"] = write_captions_field(plan.captions);
  out["audio"] = write_audio_field(plan.audio);
  return out;
}

// Times are rounded to hundredths: starts of 12.301 and 12.304 both give "12.30" and so share an
// entry if the end and aspect agree too.
std::string keyframes_file_name(double start, double end, Aspect aspect) {
  return fmt::format("{:.2f}-{:.2f}-{}.json", start, end, aspect_id(aspect));
}

std::expected<void, std::string> write_keyframes_file(const fs::path& path,
                                                      const std::vector<CropKeyframe>& keyframes) {
  // The whole text is made before any file is touched, so a list that can't be written as JSON
  // leaves the earlier file as it was.
  auto text = json::dump_pretty(json::write(keyframes));
  if (!text) return std::unexpected(text.error());
  fs::path temporary = path;
  // += appends to the file name without a separator, so "a.json" gets the sibling "a.json.tmp" in
  // the same folder, where a rename can replace the target.
  temporary += ".tmp";
  return files::write_atomic_via(path, temporary, *text);
}

std::expected<void, std::string> write_keyframes_file(const files::Folder& folder, std::string_view name,
                                                      const std::vector<CropKeyframe>& keyframes) {
  auto text = json::dump_pretty(json::write(keyframes));
  if (!text) return std::unexpected(text.error());
  return folder.write_atomic(name, *text);
}

std::optional<std::vector<CropKeyframe>> read_keyframes_file(const files::Folder& folder, std::string_view name) {
  auto bytes = folder.read(name);
  if (!bytes) return std::nullopt;
  auto keyframes = json::read_text<std::vector<CropKeyframe>>(*bytes);
  if (!keyframes) return std::nullopt;
  return std::move(*keyframes);
}

std::optional<std::vector<CropKeyframe>> read_keyframes_file(const fs::path& path) {
  auto bytes = files::read_all(path);
  if (!bytes) return std::nullopt;
  auto keyframes = json::read_text<std::vector<CropKeyframe>>(*bytes);
  if (!keyframes) return std::nullopt;
  return std::move(*keyframes);
}

std::expected<RenderPlan, std::string> build_render_plan(const FfmpegTools& tools, const fs::path& project_dir,
                                                         const fs::path& source, const Clip& clip, Aspect aspect,
                                                         const std::optional<std::string>& style_id,
                                                         const std::optional<std::string>& font,
                                                         const FilterLookup& filters) {
  auto project = files::Folder::open(project_dir);
  // A folder that can't be opened gives the same message as a missing transcript.
  if (!project) return std::unexpected("project has no transcript; analyze it first");
  return build_render_plan(tools, *project, source, clip, aspect, style_id, font, filters);
}

std::expected<RenderPlan, std::string> build_render_plan(const FfmpegTools& tools, const files::Folder& project,
                                                         const fs::path& source, const Clip& clip, Aspect aspect,
                                                         const std::optional<std::string>& style_id,
                                                         const std::optional<std::string>& font,
                                                         const FilterLookup& filters) {
  // Needed even when no style is given: a project without a transcript gets no plan at all.
  auto transcript = load_transcript_file(project, "transcript.json");
  if (!transcript) return std::unexpected("project has no transcript; analyze it first");

  auto info = probe_video(tools.ffprobe, source);
  if (!info) return std::unexpected(info.error().display());

  // Stays empty when no style id is given; the plan then has no captions and `font` is ignored.
  std::optional<CaptionStyle> style;
  if (style_id) {
    for (auto& preset : caption_style_presets()) {
      if (preset.id == *style_id) {
        style = std::move(preset);
        break;
      }
    }
    // An unknown id fails the plan instead of quietly dropping the captions.
    if (!style) return std::unexpected(fmt::format("unknown caption style {}", text::echo(*style_id)));
    if (font) {
      auto trimmed = unicode::trim_white_space(*font);
      // A blank font name keeps the preset's own font.
      if (!trimmed.empty()) style->font = std::string(trimmed);
    }
  }

  // Both checks come before any reframing: a clip of no length would have FFmpeg sample the
  // whole rest of the source ("-t 0" is no limit).
  if (info->width == 0 || info->height == 0) {
    return std::unexpected(CoreError::invalid("source has no frame size").display());
  }
  const double start = std::max(clip.start, 0.0);
  double end = clip.end;
  // A duration of 0 means unknown and leaves the end alone. With a source of 58.3 s, a clip of 50
  // to 61 ends at 58.3.
  if (info->duration > 0 && end > info->duration) end = info->duration;
  const double length = end - start;
  // Measured after clamping: 58 to 61 in a source of 58.3 s leaves 0.3 s and is refused. Written
  // as a negated >= so that a NaN length is refused too.
  if (!(length >= kShortestClip)) {
    return std::unexpected(CoreError::invalid(fmt::format("clip {} is too short", clip.id)).display());
  }

  // Worked out once and used for both the face sampling and the plan, so keyframes are found on a
  // picture treated by the same fixes as the render.
  const FixPlan fixes = plan_source_fixes(*info);
  const auto box =
      faces::crop_box(info->width, info->height, {aspect_ratio_width(aspect), aspect_ratio_height(aspect)});
  std::optional<std::vector<CropKeyframe>> found;
  // Following faces is pointless when the box has hardly any room to move. For a 1920 wide source
  // the limit is 1881.6: a box 1880 wide is reframed, one of 1882 is not, unless its height falls
  // below the share.
  if (box.width < kReframeShare * info->width || box.height < kReframeShare * info->height) {
    found = reframe(tools, project, source, clip, start, length, *info, aspect, fixes, filters);
  }
  std::vector<CropKeyframe> keyframes;
  if (found) {
    // Cached lists come from a file, so the promises of CropPlan are restored here. Non-finite
    // entries go first because NaN has no place in the sort's order; the stable sort then keeps
    // entries of equal time in their given order.
    std::copy_if(found->begin(), found->end(), std::back_inserter(keyframes), finite);
    std::stable_sort(keyframes.begin(), keyframes.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  }
  // Reached when reframing was skipped or failed, or when no finite entry was left. One keyframe
  // in the middle of the frame holds for the whole clip.
  if (keyframes.empty()) keyframes.push_back(CropKeyframe{0, 0.5, 0.5});

  RenderPlan plan;
  plan.version = 1;
  plan.clip_id = clip.id;
  plan.source = source;
  plan.source_width = info->width;
  plan.source_height = info->height;
  plan.start = start;
  plan.end = end;
  plan.aspect = aspect;
  plan.output_width = aspect_output_width(aspect);
  plan.output_height = aspect_output_height(aspect);
  // 120 becomes 60, 24 stays 24, and an unknown rate of 0 becomes 30.
  plan.fps = info->fps > 0 ? std::min(info->fps, kMaxFps) : kDefaultFps;
  plan.crop = CropPlan{box.width, box.height, std::move(keyframes)};
  if (style) plan.captions = caption_track(*transcript, std::move(*style), start, end);
  // `loudnorm` is set even for a silent source; `enabled` is what tells whether there is sound.
  plan.audio = AudioPlan{info->has_audio, true, kTargetLufs};
  // An end on the file's time line, not a length: a picture starting at 0.5 s and lasting 20 s
  // ends at 20.5. An unknown length gives 0, not the start time.
  plan.picture.ends_at = info->video_duration > 0 ? info->video_start + info->video_duration : 0;
  plan.picture.starts_at = info->video_start;
  // The same inputs as in reframe, so sampling and rendering seek to the clip in the same way.
  plan.seek = plan_seek(*info, start);
  plan.fixes = fixes;
  return plan;
}

}  // namespace kb
