#include "core/render/render.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/media/encoders.hpp"
#include "core/media/loudness.hpp"
#include "core/media/tools.hpp"
#include "core/process/process.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// How often the cancel token is looked at while FFmpeg prints nothing.
constexpr std::chrono::milliseconds kCancelPoll{200};
// Seconds an output may fall short of its range without counting as a truncated source.
constexpr double kShortfall = 0.25;

std::string number(double v) { return fmt::format("{}", v); }
std::string seconds3(double v) { return fmt::format("{:.3f}", v); }

std::string escape(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The pieces between the thresholds: pieces[0] before t0, pieces[i] until t_i, pieces[n] after.
std::string tree(const std::vector<std::string>& pieces, const std::vector<std::string>& times, std::size_t lo,
                 std::size_t hi) {
  if (lo == hi) return pieces[lo];
  // The left part takes the smaller half, so two keyframes read as the plain chain.
  std::size_t mid = lo + (hi - lo - 1) / 2;
  return fmt::format("if(lt(t,{}),{},{})", times[mid], tree(pieces, times, lo, mid), tree(pieces, times, mid + 1, hi));
}

// The crop box's top-left corner for a keyframe centre, inside the source.
double corner(double centre, std::uint32_t source, std::uint32_t crop) {
  double room = std::max(static_cast<double>(source) - static_cast<double>(crop), 0.0);
  double v = centre * static_cast<double>(source) - static_cast<double>(crop) / 2.0;
  if (std::isnan(v)) v = room / 2.0;
  return std::round(std::clamp(v, 0.0, room)) + 0.0;  // + 0.0: never "-0"
}

struct Attempt {
  bool cancelled = false;
  CoreResult<void> result;
  std::optional<double> out_time;  // seconds of output FFmpeg last reported
  std::int64_t frames = 0;         // video frames written
};

// One FFmpeg run: reads its progress lines, watches the cancel token, checks frames were made.
Attempt run_attempt(const process::Command& command, double duration, const RenderOptions& options) {
  auto child = process::Child::spawn(command);
  if (!child) return {false, std::unexpected(child.error())};
  bool cancelled = false;
  std::int64_t frames = 0;
  std::optional<double> out_time;
  for (;;) {
    if (options.cancel.stop_requested()) {
      child->kill();
      cancelled = true;
      break;
    }
    auto line = child->read_line(kCancelPoll);
    if (!line) {
      if (child->eof()) break;
      continue;
    }
    std::string_view l = *line;
    if (l.starts_with("frame=")) {
      std::int64_t n = 0;
      auto rest = unicode::trim_white_space(l.substr(6));
      if (std::from_chars(rest.data(), rest.data() + rest.size(), n).ec == std::errc()) frames = n;
    } else if (l.size() >= 12 && l.starts_with("out_time_us=")) {
      auto rest = unicode::trim_white_space(l.substr(12));
      double us = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), us);
      if (ec == std::errc() && end == rest.data() + rest.size() && std::isfinite(us)) {
        out_time = us / 1'000'000.0;
        if (options.progress && duration > 0) options.progress(std::clamp(us / 1'000'000.0 / duration, 0.0, 1.0));
      }
    }
  }
  auto exit = child->wait();
  if (cancelled) return {true, {}, {}};
  const std::string err = child->stderr_text();
  // FFmpeg may exit 0 when only its last writes failed on a full disk.
  if (!exit.success() || reports_no_space(err)) {
    CoreError failed = media_tool_failure("ffmpeg", exit.code, err, 30);
    failed.no_space = reports_no_space(err);
    return {false, std::unexpected(std::move(failed)), {}};
  }
  if (frames <= 0) {
    return {false, std::unexpected(CoreError::invalid("the clip's range of the source holds no video frames")), {}};
  }
  return {false, {}, out_time, frames};
}

// "m:ss", or "h:mm:ss" from an hour on; whole seconds, rounded down.
std::string clock_text(double seconds) {
  const auto whole = static_cast<std::int64_t>(std::floor(std::max(seconds, 0.0)));
  if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// The source fixes of a rendered clip.
FixFilters render_fixes(const RenderPlan& plan, const FilterSupport& filters) {
  return fix_filters(FixChain::render, plan.fixes, plan.source_width, plan.source_height, filters);
}

// A clip that begins before the source's picture takes its sound from an input of its own: the
// input seek would land on the picture's first key frame and skip the sound before it.
bool sound_before_picture(const RenderPlan& plan) { return plan.start < plan.picture.starts_at; }

// The sound on the clip's time line: silence where the source has none (a late start, a hole),
// every sample at its source time.
constexpr std::string_view kSoundTimeLine = "aresample=async=1:first_pts=0";
// The AAC encoder's first frame overshoots a sound that is loud from its first sample by up to
// 4 dB: the clip's sound rises over its first 30 ms.
constexpr std::string_view kOnset = "afade=t=in:d=0.03";

}  // namespace

std::uint32_t render_bit_rate(std::uint32_t width, std::uint32_t height, double fps) {
  double rate = std::isnan(fps) ? 0.0 : std::min(fps, 60.0);
  double bits = static_cast<double>(width) * static_cast<double>(height) * rate * 0.16;
  if (std::isnan(bits)) bits = 0;
  return static_cast<std::uint32_t>(std::clamp(bits, 2'000'000.0, 20'000'000.0));
}

std::string keyframe_expr(std::span<const std::pair<double, double>> pairs) {
  if (pairs.empty()) return "0";
  if (pairs.size() == 1) return number(pairs[0].second);
  std::vector<std::string> times, pieces;
  times.reserve(pairs.size());
  pieces.reserve(pairs.size() + 1);
  for (const auto& p : pairs) times.push_back(seconds3(p.first));
  pieces.push_back(number(pairs[0].second));
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    const auto [t0, v0] = pairs[i - 1];
    const auto [t1, v1] = pairs[i];
    double dt = t1 - t0 > 0.001 ? t1 - t0 : 0.001;
    pieces.push_back(
        fmt::format("{}+({}-{})*(t-{})/{}", number(v0), number(v1), number(v0), seconds3(t0), seconds3(dt)));
  }
  pieces.push_back(number(pairs.back().second));
  return tree(pieces, times, 0, pieces.size() - 1);
}

std::string escape_filter_option(std::string_view text) { return escape(text, "\\':"); }
std::string escape_filter_graph(std::string_view text) { return escape(text, "\\'[],;"); }
std::string escape_filter_path(std::string_view path) { return escape_filter_graph(escape_filter_option(path)); }

bool bt709_output(const RenderPlan& plan, const FilterSupport& filters) {
  return plan.fixes.hdr_transfer.empty() || render_fixes(plan, filters).bt709;
}

CoreError source_ends_early(double source_end) {
  return CoreError::message(fmt::format("The source ends at {}; it may be incomplete.", clock_text(source_end)));
}

CoreError output_folder_removed(const fs::path& folder) {
  return CoreError::io(fmt::format("the folder {} was removed during the render", text::path_text(folder)));
}

CoreError picture_ends_early(double picture_end) {
  return CoreError::message(
      fmt::format("The source's picture ends at {}, before this clip does.", clock_text(picture_end)));
}

std::string render_video_filter(const RenderPlan& plan, const std::optional<fs::path>& subtitle_name,
                                const std::optional<fs::path>& fonts_folder, const FilterSupport& filters) {
  std::vector<std::pair<double, double>> xs, ys;
  for (const auto& k : plan.crop.keyframes) {
    if (!std::isfinite(k.t)) continue;
    xs.emplace_back(k.t, corner(k.cx, plan.source_width, plan.crop.width));
    ys.emplace_back(k.t, corner(k.cy, plan.source_height, plan.crop.height));
  }
  const FixFilters fixes = render_fixes(plan, filters);
  // Where the source's own seek cannot be trusted, the frames decoded before the clip go first.
  const double first_frame_by = std::max(plan.picture.starts_at - plan.start, 0.0) + 1.5 / plan.fps;
  std::string filter = video_drop_filter(plan.seek) + first_frame_check(plan.seek, first_frame_by);
  if (!fixes.first.empty()) filter += fixes.first + ",";
  // The frame rate starts at 0: the frame showing at the clip's start is its first, whether or not
  // a frame begins exactly there.
  filter += fmt::format("crop=w={}:h={}:x='{}':y='{}',scale={}:{}:flags=lanczos{},setsar=1,fps={:.3f}:start_time=0,",
                        plan.crop.width, plan.crop.height, keyframe_expr(xs), keyframe_expr(ys), plan.output_width,
                        plan.output_height, fixes.scale.empty() ? "" : ":" + fixes.scale, plan.fps);
  filter += fixes.last.empty() ? "format=yuv420p" : fixes.last;
  if (subtitle_name) {
    filter += ",subtitles=filename=" + escape_filter_path(text::path_text(*subtitle_name));
    if (fonts_folder) filter += ":fontsdir=" + escape_filter_path(text::path_text(*fonts_folder));
  }
  return filter;
}

std::optional<std::string> render_audio_filter(const RenderPlan& plan, std::optional<double> gain,
                                               const FilterSupport& filters) {
  if (!plan.audio.enabled) return std::nullopt;
  std::string filter;
  if (sound_before_picture(plan)) filter = sound_input(plan.source, plan.start, plan.end - plan.start, true).trim + ",";
  else filter = audio_drop_filter(plan.seek);
  filter += kSoundTimeLine;
  if (const std::string sound = render_fixes(plan, filters).sound; !sound.empty()) filter += "," + sound;
  if (!plan.audio.loudnorm) return filter;
  // Evened out and limited as it is exported, at the rate and in the channels that are measured.
  filter += fmt::format(",{}", kExportedSound);
  if (gain) return fmt::format("{},{},{}", filter, gain_filter(*gain), kOnset);
  // The one-pass filter works at 192 kHz and limits on its own terms: the true-peak limiter still
  // has the last word.
  return fmt::format("{},loudnorm=I={}:TP=-1.5:LRA=11,{},{}", filter, number(plan.audio.target_lufs),
                     true_peak_limiter(), kOnset);
}

std::vector<std::string> render_arguments(const RenderPlan& plan, const std::string& video_filter,
                                          const std::optional<fs::path>& video_filter_script,
                                          const std::optional<std::string>& audio_filter, Encoder encoder,
                                          std::uint32_t bit_rate, const fs::path& output, bool bt709_tags) {
  std::vector<std::string> args{"-hide_banner", "-y", "-v", "error", "-nostats", "-progress", "pipe:1"};
  const auto seek = seek_input_args(plan.seek, plan.start, plan.end - plan.start);
  args.insert(args.end(), seek.begin(), seek.end());
  args.insert(args.end(), {"-i", tool_path_argument(plan.source).native()});
  const std::string length = seconds3(plan.end - plan.start);
  const bool sound_apart = plan.audio.enabled && sound_before_picture(plan);
  if (sound_apart) {
    const auto sound = sound_input(plan.source, plan.start, plan.end - plan.start, true).args;
    args.insert(args.end(), sound.begin(), sound.end());
  }
  args.insert(args.end(), {"-map", "0:v:0"});
  if (video_filter_script) {
    args.insert(args.end(), {"-filter_script:v", video_filter_script->native()});
  } else {
    args.insert(args.end(), {"-vf", video_filter});
  }
  auto codec = encoder_args(encoder, bit_rate);
  args.insert(args.end(), codec.begin(), codec.end());
  if (bt709_tags) args.insert(args.end(), {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
  if (plan.audio.enabled) {
    args.insert(args.end(), {"-map", sound_apart ? "1:a:0" : "0:a:0"});
    // Silence after the sound's end, added after the loudness filter so it cannot change the
    // level: a clip whose sound ends early still plays its picture to the end.
    args.insert(args.end(), {"-af", audio_filter ? *audio_filter + ",apad" : "apad"});
    // Without noise substitution: the encoder's own noise in place of a short bright burst rises
    // 2 dB and more over the limited peak, where at this rate it saves little.
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-aac_pns", "0", "-ar", "48000", "-ac", "2"});
  } else {
    args.push_back("-an");
  }
  // The input's "-t" alone does not bound the picture once the sound ends (the fps filter runs on
  // to the end of the source), nor the padded sound: every stream stops at the clip's length.
  args.insert(args.end(), {"-t", length, "-movflags", "+faststart", "-f", "mp4", output.native()});
  return args;
}

std::optional<CoreError> short_output_failure(const RenderPlan& plan, std::optional<double> out_time,
                                              std::int64_t frames) {
  // A source cut short (a broken-off download or copy whose index still promises the whole
  // length) gives a clip shorter than its range: a failure, whatever the encoder. The output
  // time of a silent clip is its last frame's start; a frame or two, or a quarter second of a
  // long last frame, is no truncation.
  const double duration = plan.end - plan.start;
  const double shortfall = std::max(3.0 / plan.fps, kShortfall);
  if (out_time && duration - *out_time > shortfall) return source_ends_early(plan.start + *out_time);
  // The sound is padded to the clip's length, so a picture that stops early shows only in the
  // frame count: a source whose video stream ends before its sound (as its own duration said),
  // or one cut short.
  const double pictured = static_cast<double>(frames) / plan.fps;
  if (duration - pictured > shortfall) {
    const double picture_end = plan.start + pictured;
    const bool picture_only =
        plan.audio.enabled && plan.picture.ends_at > 0 && plan.picture.ends_at + shortfall < plan.end;
    return picture_only ? picture_ends_early(picture_end) : source_ends_early(picture_end);
  }
  return std::nullopt;
}

namespace {

// The clip's length, once its source is there and its range is one FFmpeg can cut.
CoreResult<double> clip_length(const RenderPlan& plan) {
  std::error_code ec;
  if (!fs::is_regular_file(plan.source, ec)) return std::unexpected(CoreError::input_not_found(plan.source));
  const double duration = plan.end - plan.start;
  // "-t 0.000" would mean no limit at all: the whole rest of the source.
  if (!std::isfinite(plan.start) || !(duration > 0) || seconds3(duration) == "0.000") {
    return std::unexpected(CoreError::invalid(fmt::format("clip {} has no length to render", plan.clip_id)));
  }
  return duration;
}

// "<name stem>.ass" in the folder when the plan has captions; none when it has none.
CoreResult<std::optional<fs::path>> write_subtitles(const files::Folder& folder, std::string_view name,
                                                    const RenderPlan& plan) {
  if (!plan.captions) return std::optional<fs::path>();
  fs::path subtitles(name);
  subtitles.replace_extension(".ass");
  auto written =
      folder.write_atomic(subtitles.native(), subtitle_text(*plan.captions, plan.output_width, plan.output_height));
  if (!written) return std::unexpected(CoreError::io(written.error()));
  return std::optional<fs::path>(subtitles);
}

// The subtitle file belongs to a finished clip: a cancelled or failed render takes it along
// (unless an earlier render of that name is still in place).
struct SubtitleCleanup {
  const files::Folder& folder;
  std::string_view name;
  const std::optional<fs::path>& subtitles;
  bool keep = false;
  ~SubtitleCleanup() {
    if (subtitles && !keep && !folder.exists(name)) (void)folder.remove(subtitles->native());
  }
};

CoreResult<std::vector<Encoder>> encoders_to_try(const fs::path& ffmpeg, const RenderOptions& options) {
  std::vector<Encoder> encoders = options.encoders;
  if (encoders.empty()) encoders = detect_encoders(ffmpeg);
  if (encoders.empty()) return std::unexpected(CoreError::invalid("no working H.264 encoder in this FFmpeg build"));
  return encoders;
}

// The fixed gain that evens the clip's loudness out, when the plan asks for it and it could be
// measured.
std::optional<double> loudness_gain(const fs::path& ffmpeg, const RenderPlan& plan, double duration,
                                    const RenderOptions& options) {
  if (!plan.audio.enabled || !plan.audio.loudnorm) return std::nullopt;
  const std::string fixes = render_fixes(plan, options.filters).sound;
  LoudnessContext context{ffmpeg,
                          plan.source,
                          plan.start,
                          duration,
                          plan.audio.target_lufs,
                          fixes,
                          options.cancel,
                          sound_before_picture(plan) || (plan.seek.checked && !plan.seek.seek)};
  return compute_loudness_gain(context);
}

// What every encoder's attempt shares.
struct Encoding {
  std::string video_filter;
  std::optional<fs::path> video_filter_script;
  std::optional<std::string> audio_filter;
  std::uint32_t bit_rate = 0;
  bool bt709_tags = false;
};

Encoding encoding_of(const RenderPlan& plan, const std::optional<fs::path>& subtitle_name, std::optional<double> gain,
                     const RenderOptions& options) {
  Encoding out;
  out.bit_rate = render_bit_rate(plan.output_width, plan.output_height, plan.fps);
  out.video_filter = render_video_filter(plan, subtitle_name, options.fonts_folder, options.filters);
  out.bt709_tags = bt709_output(plan, options.filters);
  out.audio_filter = render_audio_filter(plan, gain, options.filters);
  return out;
}

// Long keyframe expressions would pass the kernel's limit on one argument: such a filter goes
// to a script file. The tool works in the held folder (its descriptor), so a name there is one
// in that folder.
CoreResult<std::optional<fs::path>> write_filter_script(const files::Folder& folder, std::string_view name,
                                                        const std::string& video_filter) {
  if (video_filter.size() <= kFilterArgumentLimit) return std::optional<fs::path>();
  fs::path script = files::unique_name(name, ".vf.txt");
  if (auto w = folder.write_atomic(script.native(), video_filter); !w) return std::unexpected(CoreError::io(w.error()));
  return std::optional<fs::path>(script);
}

struct ScriptCleanup {
  const files::Folder& folder;
  const std::optional<fs::path>& name;
  ~ScriptCleanup() {
    if (name) (void)folder.remove(name->native());
  }
};

// How one encoder's attempt ended: the clip published, or a failure that either ends the
// render or leaves the next encoder to try.
struct EncoderTry {
  CoreResult<void> result;
  bool next_may_help = false;
};

EncoderTry try_encoder(const fs::path& ffmpeg, const RenderPlan& plan, const files::Folder& folder,
                       std::string_view name, const Encoding& encoding, Encoder encoder, const RenderOptions& options) {
  // FFmpeg writes the partial file through the descriptor it inherits, never through its name.
  auto partial = files::ToolOutputFile::create(folder, files::unique_name(name, ".partial.mp4"));
  if (!partial) return {std::unexpected(CoreError::io(partial.error()))};
  process::Command command{
      ffmpeg,
      render_arguments(plan, encoding.video_filter, encoding.video_filter_script, encoding.audio_filter, encoder,
                       encoding.bit_rate, partial->tool_path(), encoding.bt709_tags),
      folder.tool_path(), media_tool_env()};
  command.inherit = {partial->fd(), folder.fd()};
  auto attempt = run_attempt(command, plan.end - plan.start, options);
  if (attempt.cancelled) return {std::unexpected(CoreError::cancelled())};
  if (attempt.result) {
    if (auto short_output = short_output_failure(plan, attempt.out_time, attempt.frames))
      return {std::unexpected(std::move(*short_output))};
    auto published = partial->publish(name);
    if (published) return {{}};
    attempt.result = std::unexpected(CoreError::io(published.error()));
  }
  // Another encoder would only find the disk as full.
  if (attempt.result.error().disk_full()) return {std::move(attempt.result)};
  // Another encoder cannot write into a folder that is gone: it would only fail again, and its
  // error would hide what happened.
  if (files::removed(folder)) return {std::unexpected(output_folder_removed(folder.path_of(name).parent_path()))};
  return {std::move(attempt.result), true};
}

}  // namespace

CoreResult<RenderOutput> render_clip(const fs::path& ffmpeg, const RenderPlan& plan, const fs::path& output_arg,
                                     const RenderOptions& options) {
  if (auto length = clip_length(plan); !length) return std::unexpected(length.error());
  std::error_code ec;
  fs::path output = output_arg;
  if (!output.is_absolute()) {
    auto cwd = fs::current_path(ec);
    if (ec) return std::unexpected(CoreError::io_errno(ec.value()));
    output = cwd / output;
  }
  if (!output.has_filename() || output.parent_path().empty()) {
    return std::unexpected(CoreError::invalid("output has no parent directory"));
  }
  if (auto made = files::create_dirs(output.parent_path()); !made) return std::unexpected(CoreError::io(made.error()));
  auto folder = files::Folder::open(output.parent_path());
  if (!folder) return std::unexpected(CoreError::io(folder.error()));
  return render_clip(ffmpeg, plan, *folder, output.filename().native(), options);
}

CoreResult<RenderOutput> render_clip(const fs::path& ffmpeg, const RenderPlan& plan, const files::Folder& folder,
                                     std::string_view name, const RenderOptions& options) {
  const auto duration = clip_length(plan);
  if (!duration) return std::unexpected(duration.error());
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(CoreError::invalid("output has no parent directory"));
  const fs::path output = folder.path_of(name);

  const auto subtitle_name = write_subtitles(folder, name, plan);
  if (!subtitle_name) return std::unexpected(subtitle_name.error());
  SubtitleCleanup subtitle_cleanup{folder, name, *subtitle_name};

  const auto encoders = encoders_to_try(ffmpeg, options);
  if (!encoders) return std::unexpected(encoders.error());
  const std::optional<double> gain = loudness_gain(ffmpeg, plan, *duration, options);
  if (options.cancel.stop_requested()) return std::unexpected(CoreError::cancelled());

  for (auto warning : missing_fix_warnings(plan.fixes, options.filters)) {
    log::app()->warn("{} source={}", warning, text::path_text(plan.source));
  }
  Encoding encoding = encoding_of(plan, *subtitle_name, gain, options);
  auto script = write_filter_script(folder, name, encoding.video_filter);
  if (!script) return std::unexpected(script.error());
  encoding.video_filter_script = std::move(*script);
  ScriptCleanup cleanup{folder, encoding.video_filter_script};

  CoreError last = CoreError::invalid("no working H.264 encoder in this FFmpeg build");
  for (Encoder encoder : *encoders) {
    auto tried = try_encoder(ffmpeg, plan, folder, name, encoding, encoder, options);
    if (tried.result) {
      if (options.progress) options.progress(1.0);
      subtitle_cleanup.keep = true;
      return RenderOutput{output, encoder};
    }
    if (!tried.next_may_help) return std::unexpected(tried.result.error());
    last = tried.result.error();
    log::app()->warn("encode failed, trying next encoder encoder={} error={}", encoder_codec_name(encoder),
                     last.display());
  }
  return std::unexpected(last);
}

}  // namespace kb
