/*
 * Tests a clip renderer at two levels. Functions that build FFmpeg filter strings, argument lists
 * and failure messages are compared with exact text, while render_clip is run for real on short
 * generated videos and the resulting files are measured. Most tests start from one small plan,
 * change the fields under test and hand it to the renderer. The helpers above the tests do the
 * measuring: they read stream data, loudness and grey frames back through FFmpeg's tools, count
 * child processes, list folders and evaluate keyframe expressions. Each rendering test works in
 * its own temporary folder, so exact folder listings can show that nothing was left behind.
 */
#include "core/render/render.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>

#include "core/captions/style.hpp"
#include "core/util/log.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::RenderPlan;

// Set during static initialisation, before any test runs. It is the binary handed to render_clip;
// the measuring helpers below name ffmpeg and ffprobe without a folder.
const fs::path kFfmpeg = kb::test::real_ffmpeg_dir() / "ffmpeg";

// A small plan over a 320x240 source: crop 134x240, output 180x320 (tests that do not check
// the real output size keep the encode cheap).
RenderPlan small_plan(const fs::path& source, double start, double end, bool audio = true) {
  RenderPlan plan;
  plan.clip_id = "c1";
  plan.source = source;
  plan.source_width = 320;
  plan.source_height = 240;
  plan.start = start;
  plan.end = end;
  plan.output_width = 180;
  plan.output_height = 320;
  plan.fps = 30;
  // A 9:16 crop of the full height would be 240 * 9 / 16 = 135 wide; 134 is the even width just
  // below. That leaves 320 - 134 = 186 pixels of sideways travel, the number the filter test
  // expects, and no vertical travel. The single keyframe keeps the crop still in the middle.
  plan.crop = {134, 240, {{0, 0.5, 0.5}}};
  // In order: whether there is sound, whether its loudness is evened out, and the target, which
  // appears as I=-14 in the loudnorm filter.
  plan.audio = {audio, true, -14.0};
  return plan;
}

// One caption line whose two words both last from 0 to `length`, counted from the start of the
// clip and not of the source. With the highlight removed, nothing about the line depends on which
// word is current, so a frame can be taken at any time inside it.
kb::CaptionTrack big_caption(double length) {
  auto style = kb::default_caption_style("t", "T");
  style.highlight.reset();
  style.size = 0.12;
  style.boxed = true;
  style.box_color = "#FF00FF";
  return kb::CaptionTrack{style, {kb::CaptionLine{0, length, {{0, length, "WWWW"}, {0, length, "MMMM"}}}}};
}

// What probe() reads back. A stream that is absent leaves its fields at their defaults, so a
// silent file has an empty audio_codec.
struct Probe {
  int width = 0, height = 0;
  std::string video_codec, profile, audio_codec;
  double duration = 0;
};

// Runs ffprobe and sorts its streams by codec_type. If a file held two streams of one kind, the
// later one would overwrite the earlier.
Probe probe(const fs::path& file) {
  auto r = kb::test::run({"ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,profile,width,height:format=duration", "-of", "json",
                          file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto json = kb::json::parse(r.out).value();
  Probe p;
  for (const auto& s : json["streams"]) {
    if (s["codec_type"] == "video") {
      p.width = s["width"].get<int>();
      p.height = s["height"].get<int>();
      p.video_codec = s["codec_name"].get<std::string>();
      // Read with a default because a stream entry may have no profile.
      p.profile = s.value("profile", "");
    } else if (s["codec_type"] == "audio") {
      p.audio_codec = s["codec_name"].get<std::string>();
    }
  }
  // ffprobe writes the duration as a JSON string, not a number, hence the conversion.
  p.duration = std::stod(json["format"]["duration"].get<std::string>());
  return p;
}

// Integrated loudness by FFmpeg's own EBU R 128 meter.
double integrated_loudness(const fs::path& file) {
  // The meter reports through FFmpeg's log on stderr, so this command must not lower the log level
  // as gray_frame does.
  auto r = kb::test::run(
      {"ffmpeg", "-hide_banner", "-nostats", "-i", file.string(), "-map", "0:a", "-af", "ebur128", "-f", "null", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The running lines also contain "I:", so the search goes from the end to reach the final
  // summary. stod then skips the spaces and stops at the unit.
  auto at = r.err.rfind("I:");
  EXPECT_NE(at, std::string::npos) << r.err;
  return std::stod(r.err.substr(at + 2));
}

// One grey frame at `t` as raw bytes.
std::string gray_frame(const fs::path& file, double t, int w, int h) {
  // Decodes to one byte per pixel, row by row without padding, so pixel (x, y) is byte y * w + x.
  // The caller must pass the file's real size; the size check below reports a mismatch or a
  // missing frame.
  auto r = kb::test::run({"ffmpeg", "-hide_banner", "-v", "error", "-ss", std::to_string(t), "-i", file.string(),
                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), static_cast<std::size_t>(w * h));
  return r.out;
}

// Mean absolute difference in grey levels over rows row_from up to but not including row_to.
// Pixels beyond the end of either frame are skipped.
double mean_difference(const std::string& a, const std::string& b, int w, int row_from, int row_to) {
  double sum = 0;
  int n = 0;
  for (int y = row_from; y < row_to; ++y) {
    for (int x = 0; x < w; ++x) {
      auto i = static_cast<std::size_t>(y * w + x);
      if (i >= a.size() || i >= b.size()) continue;
      // Without the unsigned cast a signed char would turn bright pixels negative: 240 against 16
      // must give 224, not 32.
      sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
      ++n;
    }
  }
  // Zero when no pixel was compared, which avoids a division by zero.
  return n ? sum / n : 0;
}

// Processes whose parent is this test process (zombies included).
int child_processes() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the numeric entries of /proc are processes.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses, and it may itself hold spaces or
    // parentheses. Parsing therefore resumes after the last ')': in "42 (a) b) S 7" that leaves "
    // S 7", state S and parent 7. A process that ended since the listing gives empty text and is
    // skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) ++count;
  }
  return count;
}

// Sorted because directory order is unspecified. Folders are listed too, without their contents,
// and a folder that does not exist throws.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A tiny evaluator for the expressions keyframe_expr writes: if, lt, numbers, t, + - * / ( ).
struct Eval {
  // A view, so the expression text must outlive the evaluator.
  std::string_view s;
  // The cursor shared by the three methods. Each one starts at its first character and leaves the
  // cursor just past what it read. Spaces are not handled.
  std::size_t i = 0;
  double t = 0;
  // Reads one operand: a call, a parenthesised sum, the variable t or a number. The bare ++i steps
  // pass over a comma or closing parenthesis without checking it, so the text must be well formed.
  double primary() {
    if (s.substr(i, 3) == "if(") {
      i += 3;
      double c = sum();
      ++i;
      std::size_t save = i;
      // Both branches are evaluated whatever the condition says, because reading a branch is the
      // only way to move the cursor past it.
      double a = sum();
      ++i;
      double b = sum();
      ++i;
      (void)save;
      return c != 0 ? a : b;
    }
    if (s.substr(i, 3) == "lt(") {
      i += 3;
      double a = sum();
      ++i;
      double b = sum();
      ++i;
      return a < b ? 1 : 0;
    }
    if (s[i] == '(') {
      ++i;
      double v = sum();
      ++i;
      return v;
    }
    if (s[i] == 't') {
      ++i;
      return t;
    }
    std::size_t used = 0;
    // The 40-character window saves copying the rest of a long expression for every number. stod
    // stops at the first character that cannot belong to a number, and `used` says how far to
    // advance.
    double v = std::stod(std::string(s.substr(i, 40)), &used);
    i += used;
    return v;
  }
  // Binds tighter than sum() and works from left to right: at t = 1, (300-100)*(t-0.000)/2.000 is
  // 200 * 1 = 200, then 200 / 2 = 100.
  double product() {
    double v = primary();
    while (i < s.size() && (s[i] == '*' || s[i] == '/')) {
      char op = s[i++];
      double r = primary();
      v = op == '*' ? v * r : v / r;
    }
    return v;
  }
  // The entry point for a whole expression and for everything nested in parentheses or a call. It
  // stops at the first character that is not + or -, such as a comma, a closing parenthesis or the
  // end.
  double sum() {
    double v = product();
    while (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      char op = s[i++];
      double r = product();
      v = op == '+' ? v + r : v - r;
    }
    return v;
  }
};

double eval(const std::string& expr, double t) {
  Eval e{expr, 0, t};
  return e.sum();
}

// The values fit 0.16 bits per pixel per frame: 1080 * 1920 * 30 * 0.16 = 9,953,280. At 120 fps
// the result is that of 60 fps. 640x360 at 25 fps would give 921,600 and is raised to the floor of
// 2,000,000; the 8K case is cut to the ceiling of 20,000,000. A frame rate that is not a number
// gets the floor.
TEST(Render, BitRate) {
  EXPECT_EQ(kb::render_bit_rate(1080, 1920, 30), 9'953'280u);
  EXPECT_EQ(kb::render_bit_rate(1920, 1080, 120), 19'906'560u);
  EXPECT_EQ(kb::render_bit_rate(640, 360, 25), 2'000'000u);
  EXPECT_EQ(kb::render_bit_rate(7680, 4320, 60), 20'000'000u);
  EXPECT_EQ(kb::render_bit_rate(1080, 1920, std::nan("")), 2'000'000u);
}

// The expression holds the first value before the first keyframe and the last value from the last
// one on, with straight lines between. No keyframes give a constant 0, and one keyframe gives its
// own value.
TEST(Render, KeyframeExpressions) {
  using P = std::pair<double, double>;
  EXPECT_EQ(kb::keyframe_expr(std::vector<P>{}), "0");
  EXPECT_EQ(kb::keyframe_expr(std::vector<P>{{1, 540}}), "540");
  EXPECT_EQ(kb::keyframe_expr(std::vector<P>{{0, 100}, {2, 300}}),
            "if(lt(t,0.000),100,if(lt(t,2.000),100+(300-100)*(t-0.000)/2.000,300))");
  // Two keyframes at the same time would divide by zero, so the span is written as 0.001. That
  // middle branch is never chosen here: the outer test takes every t below 1 and the inner one
  // fails from 1 on, which makes a clean jump from 10 to 20.
  EXPECT_EQ(kb::keyframe_expr(std::vector<P>{{1, 10}, {1, 20}}),
            "if(lt(t,1.000),10,if(lt(t,1.000),10+(20-10)*(t-1.000)/0.001,20))");

  // The balanced tree gives the values of the linear path at every time.
  for (std::size_t n : {3u, 4u, 7u, 150u}) {
    std::vector<P> pairs;
    // Times are multiples of 0.25, so the three decimals in the expression hold them exactly and
    // the tight tolerance below is fair. The values go up and down: 0, 37, 74, 111, 148, 185, 22
    // and so on.
    for (std::size_t k = 0; k < n; ++k) pairs.push_back({0.5 + 0.25 * k, static_cast<double>((k * 37) % 200)});
    auto expr = kb::keyframe_expr(pairs);
    for (double t = 0; t < 0.5 + 0.25 * n + 1; t += 0.0625) {
      // The expected value is worked out by a plain scan. With keys (0.5, 0) and (0.75, 37), t =
      // 0.625 gives 0 + 37 * 0.125 / 0.25 = 18.5.
      double want = pairs.front().second;
      if (t >= pairs.back().first) want = pairs.back().second;
      for (std::size_t k = 1; k < n; ++k) {
        // Half-open segments: a time exactly on a keyframe belongs to the segment that starts
        // there.
        if (t >= pairs[k - 1].first && t < pairs[k].first) {
          want = pairs[k - 1].second + (pairs[k].second - pairs[k - 1].second) * (t - pairs[k - 1].first) / 0.25;
        }
      }
      ASSERT_NEAR(eval(expr, t), want, 1e-9) << n << " keyframes at t " << t;
    }
  }
}

// A path is read twice by FFmpeg, as a filter option and as part of the filter graph, so some
// characters are escaped twice. With C++ escaping undone, a colon gets two backslashes, a quote
// three, a comma, semicolon or bracket one, and a backslash becomes four.
TEST(Render, FilterPathEscaping) {
  struct Case {
    const char* path;
    const char* escaped;
  };
  const Case cases[] = {
      {"/tmp/plain", "/tmp/plain"},         {"/tmp/My Fonts:a", "/tmp/My Fonts\\\\:a"}, {"it's.ass", "it\\\\\\'s.ass"},
      {"a,b;c[d]=e", "a\\,b\\;c\\[d\\]=e"}, {"back\\slash", "back\\\\\\\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::escape_filter_path(c.path), c.escaped) << c.path;
}

// A finished run whose output falls short of its range: by what FFmpeg reported and by the frames
// it wrote, with room for three frames or a quarter second, whichever is longer.
TEST(Render, ShortOutputIsASourceOrAPictureThatEndsEarly) {
  const std::string whole;
  const std::string source_at_18 = "The source ends at 0:18; it may be incomplete.";
  const std::string picture_at_18 = "The source's picture ends at 0:18, before this clip does.";
  struct Case {
    const char* what;
    double fps;
    bool audio;
    // Zero means the picture stream did not say where it ends.
    double picture_ends_at;
    std::optional<double> out_time;  // of the 10 s clip from 10 s
    std::int64_t frames;
    std::string failure;
  };
  // Clip times are counted from 10 s, so an output time of 8.5 means source time 18.5, shown
  // rounded down as 0:18. At 30 fps three frames are 0.1 s, so the quarter second applies: 9.76
  // passes and 8.5 fails. At 6 fps three frames are 0.5 s: 9.55 passes and 9.45 fails. Either
  // measure alone can fail a clip: 240 frames at 30 fps are 8 s, even when padded sound carries
  // the output time to 9.98. The picture message needs both sound and a stated end that matches.
  const Case cases[] = {
      {"whole", 30, true, 0, 9.98, 300, whole},
      {"no output time reported, every frame", 30, true, 0, std::nullopt, 300, whole},
      {"a quarter second short at 30 fps", 30, true, 0, 9.76, 293, whole},
      {"past a quarter second at 30 fps", 30, true, 0, 8.5, 300, source_at_18},
      {"three frames short at 6 fps", 6, true, 0, 9.55, 58, whole},
      {"past three frames at 6 fps", 6, true, 0, 9.45, 60, "The source ends at 0:19; it may be incomplete."},
      {"padded sound, picture stops where its stream said", 30, true, 18, 9.98, 240, picture_at_18},
      {"padded sound, picture stops where its stream said nothing", 30, true, 0, 9.98, 240, source_at_18},
      {"picture stops before its stream said", 30, true, 19.9, 9.98, 240, source_at_18},
      {"silent clip, picture stops", 30, false, 18, 7.97, 240, "The source ends at 0:17; it may be incomplete."},
      {"silent clip, frames alone short", 30, false, 18, 9.98, 240, source_at_18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = small_plan("/src.mp4", 10, 20, c.audio);
    plan.fps = c.fps;
    plan.picture.ends_at = c.picture_ends_at;
    const auto failure = kb::short_output_failure(plan, c.out_time, c.frames);
    EXPECT_EQ(failure ? failure->display() : "", c.failure);
  }
}

TEST(Render, FiltersAndArguments) {
  auto plan = small_plan("/src.mp4", 1.5, 4.0);
  // Keyframe times are counted from the start of the clip: the plan starts at 1.5, yet the
  // expressions below contain 0.000 and 1.000.
  plan.crop.keyframes = {{0, 0.0, 0.5}, {1, 1.0, 0.5}};
  // x runs from 0 to 186, the free width, while y stays 0 because the crop is as tall as the
  // source. The expressions are quoted because their commas would otherwise separate filters.
  EXPECT_EQ(kb::render_video_filter(plan, std::nullopt, std::nullopt),
            "crop=w=134:h=240:x='if(lt(t,0.000),0,if(lt(t,1.000),0+(186-0)*(t-0.000)/"
            "1.000,186))':y='if(lt(t,0.000),0,if(lt(t,1.000),0+(0-0)*(t-0.000)/1.000,0))',"
            "scale=180:320:flags=lanczos,setsar=1,fps=30.000:start_time=0,format=yuv420p");
  EXPECT_TRUE(kb::render_video_filter(plan, fs::path("c'1.ass"), fs::path("/f/My Fonts:a"))
                  .ends_with(",subtitles=filename=c\\\\\\'1.ass:fontsdir=/f/My Fonts\\\\:a"));
  // The sound goes onto the clip's time line first; it rises over its first 30 ms last.
  // It is evened out at 48 kHz in stereo, as exported, and limited four times oversampled.
  EXPECT_EQ(kb::render_audio_filter(plan, std::nullopt),
            "aresample=async=1:first_pts=0,aformat=sample_rates=48000:channel_layouts=stereo,"
            "loudnorm=I=-14:TP=-1.5:LRA=11,aresample=192000,alimiter=limit=0.708:attack=5:release=50:level=0:"
            "latency=1,aresample=48000,afade=t=in:d=0.03");
  // A given gain takes the place of loudnorm as a fixed volume step. The alignment before it, and
  // the limiter and fade after it, stay the same.
  EXPECT_EQ(kb::render_audio_filter(plan, 3.5),
            "aresample=async=1:first_pts=0,aformat=sample_rates=48000:channel_layouts=stereo,volume=3.50dB,"
            "aresample=192000,alimiter=limit=0.708:attack=5:release=50:level=0:latency=1,aresample=48000,"
            "afade=t=in:d=0.03");

  // Puts a space after every argument, the last one included, which is why the expected command
  // line ends in a space.
  auto joined = [](const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + " ";
    return out;
  };
  // The bit rate of 2,000,000 sets the limits: maxrate is 1.5 times it and bufsize twice it. The
  // length 4.0 - 1.5 = 2.5 appears twice, once to limit what is read and once to limit the output,
  // because apad would otherwise add silence without end.
  auto with_audio =
      joined(kb::render_arguments(plan, "VF", std::nullopt, "AF", kb::Encoder::x264, 2'000'000, "/o.mp4"));
  EXPECT_EQ(with_audio,
            "-hide_banner -y -v error -nostats -progress pipe:1 -ss 1.500 -t 2.500 -i /src.mp4 -map 0:v:0 -vf VF "
            "-c:v libx264 -preset medium -crf 20 -maxrate 3000k -bufsize 4000k -profile:v high -map 0:a:0 -af AF,apad "
            "-c:a aac -b:a 192k -aac_pns 0 -ar 48000 -ac 2 -t 2.500 -movflags +faststart -f mp4 /o.mp4 ");
  // A clip that begins before the source's picture reads its sound from a second input, from the
  // top, and trims it to the clip.
  plan.picture.starts_at = 2;
  // The second input has no -ss and is read up to the clip's end, 4.000. The audio map moves from
  // input 0 to input 1, and the filter cuts the first 1.5 s and shifts the timestamps back to
  // zero.
  auto apart = joined(kb::render_arguments(plan, "VF", std::nullopt, "AF", kb::Encoder::x264, 2'000'000, "/o.mp4"));
  EXPECT_NE(apart.find("-ss 1.500 -t 2.500 -i /src.mp4 -t 4.000 -i /src.mp4 -map 0:v:0 "), std::string::npos) << apart;
  EXPECT_NE(apart.find("-map 1:a:0 -af AF,apad "), std::string::npos) << apart;
  EXPECT_TRUE(kb::render_audio_filter(plan, 3.5)->starts_with("atrim=start=1.500,asetpts=PTS-1.500/TB,aresample="));
  // A picture that starts exactly with the clip needs no second input; the command must equal the
  // first one.
  plan.picture.starts_at = 1.5;
  EXPECT_EQ(joined(kb::render_arguments(plan, "VF", std::nullopt, "AF", kb::Encoder::x264, 2'000'000, "/o.mp4")),
            with_audio);
  // With evening-out off, the gain passed in is ignored, and the limiter and fade go as well. Only
  // the alignment to the clip's time line remains.
  plan.audio.loudnorm = false;
  EXPECT_EQ(kb::render_audio_filter(plan, 3.5), "aresample=async=1:first_pts=0");
  // A script path replaces -vf. Without an audio filter, apad still stands alone so that short
  // sound fills the clip.
  auto no_af = joined(
      kb::render_arguments(plan, "VF", fs::path("/vf.txt"), std::nullopt, kb::Encoder::x264, 2'000'000, "/o.mp4"));
  EXPECT_NE(no_af.find("-filter_script:v /vf.txt -c:v"), std::string::npos);
  EXPECT_NE(no_af.find("-map 0:a:0 -af apad -c:a aac"), std::string::npos);
  plan.audio.enabled = false;
  auto silent =
      joined(kb::render_arguments(plan, "VF", std::nullopt, std::nullopt, kb::Encoder::x264, 2'000'000, "/o.mp4"));
  EXPECT_NE(silent.find(" -an -t 2.500 -movflags"), std::string::npos);
  EXPECT_EQ(silent.find("0:a:0"), std::string::npos);
}

// Builds an expected chain from the plain one by swapping the first match. Text that is not found
// fails the test instead of quietly leaving the chain unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Render, SourcesThatNeedMendingFilters) {
  const auto plain = small_plan("/src.mp4", 0, 1);
  const std::string chain = kb::render_video_filter(plain, std::nullopt, std::nullopt);
  // The planes values are bit masks: 1 is luma, kept within 16 to 235, and 6 is both chroma
  // planes, kept within 16 to 240. The string ends with its own pixel format handling, so the HLG
  // case cuts the plain format step off the chain before appending it.
  const std::string tone_map =
      "zscale=tin=arib-std-b67:pin=bt2020:min=bt2020nc:t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,"
      "tonemap=tonemap=mobius:param=0.7:desat=0:peak=4.926,zscale=t=bt709:m=bt709:r=tv,format=yuv420p,"
      "limiter=min=16:max=235:planes=1,limiter=min=16:max=240:planes=6";
  // A default FilterSupport counts every filter as present, while an empty listing offers none.
  // The third has yadif but no bwdif, to reach the second choice of deinterlacer.
  const kb::FilterSupport all, none = kb::filter_support_from_listing(""),
                               yadif = kb::filter_support_from_listing("yadif zscale tonemap");
  struct Case {
    const char* name;
    std::function<void(RenderPlan&)> change;
    kb::FilterSupport filters;
    std::string want;
  };
  // Each case makes its changes to a fresh copy of the plain plan and states the result relative
  // to the plain chain. Where a needed filter is absent, the expected result is the plain chain,
  // not an error.
  const Case cases[] = {
      {"interlaced: deinterlaced first, one frame per frame", [](RenderPlan& p) { p.fixes.interlaced = true; }, all,
       "bwdif=mode=send_frame," + chain},
      {"interlaced, only yadif", [](RenderPlan& p) { p.fixes.interlaced = true; }, yadif,
       "yadif=mode=send_frame," + chain},
      {"interlaced, no deinterlacer: the plain chain", [](RenderPlan& p) { p.fixes.interlaced = true; }, none, chain},
      {"non-square pixels: squared to the display size before the crop",
       [](RenderPlan& p) { p.fixes.square_pixels = false; }, none, "scale=320:240,setsar=1," + chain},
      {"HLG: tone-mapped after the scale, in place of the plain format",
       [](RenderPlan& p) { p.fixes.hdr_transfer = "arib-std-b67"; }, all,
       chain.substr(0, chain.size() - std::string("format=yuv420p").size()) + tone_map},
      {"HLG without zscale or tonemap: the plain chain", [](RenderPlan& p) { p.fixes.hdr_transfer = "arib-std-b67"; },
       none, chain},
      {"BT.601: converted to BT.709 on the resized 4:2:0 picture", [](RenderPlan& p) { p.fixes.matrix = "bt601"; },
       none,
       replaced(chain, "format=yuv420p",
                "format=yuv444p,colorspace=all=bt709:iall=bt601-6-525:ispace=bt470bg:irange=tv:range=tv:"
                "fast=1:format=yuv444p,scale=out_h_chr_pos=0:out_v_chr_pos=128,format=yuv420p")},
      {"chroma beside the left sample: the resize reads it there and writes it there",
       [](RenderPlan& p) { p.fixes.chroma_x = 0, p.fixes.chroma_y = 128; }, none,
       replaced(chain, "flags=lanczos,",
                "flags=lanczos:in_h_chr_pos=0:in_v_chr_pos=128:out_h_chr_pos=0:out_v_chr_pos=128,")},
      {"BT.601 with its siting: resized to 4:4:4, converted, its chroma halved beside the left sample",
       [](RenderPlan& p) { p.fixes.chroma_x = 0, p.fixes.chroma_y = 128, p.fixes.matrix = "bt601"; }, none,
       replaced(replaced(chain, "flags=lanczos,",
                         "flags=lanczos:in_h_chr_pos=0:in_v_chr_pos=128:out_h_chr_pos=0:out_v_chr_pos=0,"),
                "format=yuv420p",
                "format=yuv444p,colorspace=all=bt709:iall=bt601-6-525:ispace=bt470bg:irange=tv:range=tv:fast=1:"
                "format=yuv444p,scale=out_h_chr_pos=0:out_v_chr_pos=128,format=yuv420p")},
      {"JPEG's siting and non-square pixels: squared keeping it, then read there",
       [](RenderPlan& p) { p.fixes.chroma_x = 128, p.fixes.chroma_y = 128, p.fixes.square_pixels = false; }, none,
       "scale=320:240:in_h_chr_pos=128:in_v_chr_pos=128:out_h_chr_pos=128:out_v_chr_pos=128,setsar=1," +
           replaced(chain, "flags=lanczos,",
                    "flags=lanczos:in_h_chr_pos=128:in_v_chr_pos=128:out_h_chr_pos=0:out_v_chr_pos=128,")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plain;
    c.change(plan);
    EXPECT_EQ(kb::render_video_filter(plan, std::nullopt, std::nullopt, c.filters), c.want);
    // HDR comes out in BT.709 only once tone-mapped; every SDR source does.
    EXPECT_EQ(kb::bt709_output(plan, c.filters),
              plan.fixes.hdr_transfer.empty() || c.want.find("tonemap") != std::string::npos);
  }
  auto tagged =
      kb::render_arguments(plain, "VF", std::nullopt, std::nullopt, kb::Encoder::x264, 2'000'000, "/o.mp4", true);
  auto tags = std::find(tagged.begin(), tagged.end(), "-color_primaries");
  // Must stop the test here if the tag is absent, since the next line reads six elements from this
  // position.
  ASSERT_NE(tags, tagged.end());
  EXPECT_EQ(std::vector<std::string>(tags, tags + 6),
            (std::vector<std::string>{"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}));

  // Surround sound is made stereo before it is evened out; mono and stereo keep their filter.
  auto surround = plain;
  for (std::uint32_t channels : {0u, 1u, 2u}) {
    surround.fixes.channels = channels;
    EXPECT_EQ(kb::render_audio_filter(surround, 3.5), kb::render_audio_filter(plain, 3.5));
  }
  // Six channels add one stereo step right after the alignment, ahead of both the fixed gain and
  // loudnorm, so the level is set on the stereo mix.
  surround.fixes.channels = 6;
  EXPECT_EQ(kb::render_audio_filter(surround, 3.5),
            "aresample=async=1:first_pts=0,aformat=channel_layouts=stereo,"
            "aformat=sample_rates=48000:channel_layouts=stereo,volume=3.50dB,aresample=192000,"
            "alimiter=limit=0.708:attack=5:release=50:level=0:latency=1,aresample=48000,afade=t=in:d=0.03");
  EXPECT_EQ(kb::render_audio_filter(surround, std::nullopt),
            "aresample=async=1:first_pts=0,aformat=channel_layouts=stereo,"
            "aformat=sample_rates=48000:channel_layouts=stereo,loudnorm=I=-14:TP=-1.5:LRA=11,aresample=192000,"
            "alimiter=limit=0.708:attack=5:release=50:level=0:latency=1,aresample=48000,afade=t=in:d=0.03");

  // What a listing offers.
  const auto listed = [](const char* text) {
    // Turns a listing into a short text: the chosen deinterlacer, then "+tonemap" if tone mapping
    // is offered. The lookup result is dereferenced directly, so both ids must exist in
    // source_fixes().
    auto f = kb::filter_support_from_listing(text);
    const auto offered = [&](std::string_view id) {
      return kb::offered_filter(*std::ranges::find(kb::source_fixes(), id, &kb::SourceFix::id), f);
    };
    return std::string(offered("deinterlace").value_or("")) + (offered("tone_map") ? "+tonemap" : "");
  };
  // bwdif wins when both deinterlacers are listed. Tone mapping needs zscale as well as tonemap,
  // so the next listing, which lacks zscale, offers only yadif.
  EXPECT_EQ(listed(" TS. bwdif  V->V  x\n TS. yadif  V->V  x\n .SC zscale V->V x\n .S. tonemap V->V x\n"),
            "bwdif+tonemap");
  EXPECT_EQ(listed(" TS. yadif  V->V  x\n .S. tonemap V->V x\n"), "yadif");
  EXPECT_EQ(listed(" ... subtitles V->V x\n"), "");
}

TEST(Render, VerticalClipWithCaptionsAndEvenLoudness) {
  kb::test::TempDir dir;
  auto source = dir / "source.mp4";
  kb::test::make_video(source, {.width = 320, .height = 240, .seconds = 2.5, .audio = true});
  // Starts and ends inside the 2.5 s source, so the clip is exactly 2 s long and neither edge
  // falls on an end of the file.
  auto plan = small_plan(source, 0.25, 2.25);
  plan.output_width = 1080;
  plan.output_height = 1920;
  plan.captions = big_caption(2.0);
  std::vector<double> progress;
  kb::RenderOptions options;
  options.encoders = {kb::Encoder::x264};
  options.progress = [&](double f) { progress.push_back(f); };
  // The exports folder does not exist yet; render_clip has to create it. The subtitle file stays
  // beside the finished video under the same stem.
  auto out = kb::render_clip(kFfmpeg, plan, dir / "exports" / "c1.mp4", options);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->path, dir.path() / "exports" / "c1.mp4");
  EXPECT_EQ(out->encoder, kb::Encoder::x264);
  EXPECT_EQ(folder_names(dir / "exports"), (std::vector<std::string>{"c1.ass", "c1.mp4"}));

  auto p = probe(out->path);
  EXPECT_EQ(p.width, 1080);
  EXPECT_EQ(p.height, 1920);
  EXPECT_EQ(p.video_codec, "h264");
  EXPECT_EQ(p.profile, "High");
  EXPECT_EQ(p.audio_codec, "aac");
  EXPECT_NEAR(p.duration, 2.0, 0.1);
  EXPECT_NEAR(integrated_loudness(out->path), -14.0, 1.0);

  // Checked first because back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST(Render, CaptionsAreBurnedIntoTheirBand) {
  kb::test::TempDir dir;
  auto source = dir / "source.mp4";
  kb::test::make_video(source, {.width = 320, .height = 240, .seconds = 1.2, .audio = false});
  auto plan = small_plan(source, 0, 1.0, false);
  kb::RenderOptions options;
  options.encoders = {kb::Encoder::x264};
  // The same plan is rendered without and then with captions, so any difference between the two
  // files beyond encoding noise comes from the captions.
  auto plain = kb::render_clip(kFfmpeg, plan, dir / "plain.mp4", options);
  ASSERT_TRUE(plain) << plain.error().display();
  plan.captions = big_caption(1.0);
  auto captioned = kb::render_clip(kFfmpeg, plan, dir / "captioned.mp4", options);
  ASSERT_TRUE(captioned) << captioned.error().display();
  EXPECT_TRUE(fs::exists(dir / "captioned.ass"));
  EXPECT_FALSE(fs::exists(dir / "plain.ass"));

  auto a = gray_frame(plain->path, 0.5, 180, 320);
  auto b = gray_frame(captioned->path, 0.5, 180, 320);
  // Bottom-aligned captions sit above the bottom margin (0.22 of the height); the top third
  // stays as it was.
  EXPECT_GT(mean_difference(a, b, 180, 190, 260), 10.0);
  // Not zero, because captions can change how the encoder spends its bits elsewhere in the frame.
  EXPECT_LT(mean_difference(a, b, 180, 0, 100), 2.0);
}

TEST(Render, ManyKeyframesAndAFilterScript) {
  kb::test::TempDir dir;
  auto source = dir / "source.mp4";
  kb::test::make_video(source, {.width = 320, .height = 240, .seconds = 1.2, .audio = false});
  for (std::size_t n : {150u, 1500u}) {
    auto plan = small_plan(source, 0, 1.0, false);
    plan.crop.keyframes.clear();
    for (std::size_t k = 0; k < n; ++k) {
      // The crop jumps between two sides at every keyframe, with all times inside the one-second
      // clip.
      plan.crop.keyframes.push_back({static_cast<double>(k) / n, (k % 2) ? 0.2 : 0.8, 0.5});
    }
    auto filter_size = kb::render_video_filter(plan, std::nullopt, std::nullopt).size();
    // Checks that the two sizes really fall on either side of the limit: 150 keyframes fit on the
    // command line and 1500 do not. If the limit moved, one of the two paths would otherwise go
    // untested.
    EXPECT_EQ(filter_size > kb::kFilterArgumentLimit, n == 1500) << filter_size;
    kb::RenderOptions options;
    options.encoders = {kb::Encoder::x264};
    auto out = kb::render_clip(kFfmpeg, plan, dir / "out" / "c1.mp4", options);
    ASSERT_TRUE(out) << n << ": " << out.error().display();
    // Neither a filter script nor a subtitle file may remain. The second round also writes over
    // the first round's video.
    EXPECT_EQ(folder_names(dir / "out"), std::vector<std::string>{"c1.mp4"});
  }
}

TEST(Render, FontsFolderWithSpecialCharacters) {
  kb::test::TempDir dir;
  auto source = dir / "source.mp4";
  kb::test::make_video(source, {.width = 320, .height = 240, .seconds = 1.0, .audio = false});
  // Holds a space and characters with a meaning in filter syntax: colon, quote, comma, brackets
  // and semicolon. The output folder below adds a quote to the subtitle file's path as well.
  auto fonts = dir / "My Fonts:a'b,[c];d";
  fs::create_directories(fonts);
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fonts / "DejaVuSans.ttf");
  auto plan = small_plan(source, 0, 0.8, false);
  plan.captions = big_caption(0.8);
  plan.captions->style.font = "DejaVu Sans";
  kb::RenderOptions options;
  options.encoders = {kb::Encoder::x264};
  options.fonts_folder = fonts;
  auto out = kb::render_clip(kFfmpeg, plan, dir / "it's here" / "c1.mp4", options);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(fs::is_regular_file(dir / "it's here" / "c1.mp4"));
}

TEST(Render, CancelKillsFfmpegAndRemovesThePartialFile) {
  kb::test::TempDir dir;
  auto source = dir / "source.mp4";
  kb::test::make_video(source, {.width = 320, .height = 240, .seconds = 8, .audio = true});
  auto plan = small_plan(source, 0, 8);
  plan.output_width = 1080;
  plan.output_height = 1920;
  plan.captions = big_caption(8);
  std::stop_source cancel;
  kb::RenderOptions options;
  // The second entry matters: if a cancel were treated as an encoder failure, the render would go
  // on to it and not report "render cancelled".
  options.encoders = {kb::Encoder::x264, kb::Encoder::x264};
  options.cancel = cancel.get_token();
  double seen = 0;
  // Set from the render's own progress, so the cancel lands while FFmpeg is encoding.
  options.progress = [&](double f) {
    seen = f;
    if (f > 0) cancel.request_stop();
  };
  auto out = kb::render_clip(kFfmpeg, plan, dir / "exports" / "c1.mp4", options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "render cancelled");
  EXPECT_LT(seen, 1.0);
  // The subtitle file goes with the partial video.
  EXPECT_EQ(folder_names(dir / "exports"), std::vector<std::string>{});
  // Zombies count, so this holds only if FFmpeg was both ended and waited for.
  EXPECT_EQ(child_processes(), 0);
}

TEST(Render, EncoderFallbackAndFailures) {
  kb::test::TempDir dir;
  auto source = dir / "source.mp4";
  kb::test::make_video(source, {.width = 320, .height = 240, .seconds = 1.0, .audio = false});
  auto fake = dir / "ffmpeg";
  // Fails whenever the hardware encoder is named in the arguments and otherwise becomes the real
  // FFmpeg, so the fallback can be tested on a machine without that hardware.
  kb::test::write_script(fake,
                         "case \"$*\" in *h264_videotoolbox*) echo 'no such hardware' >&2; exit 1;; esac\n"
                         "exec /usr/bin/ffmpeg \"$@\"\n");

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto logger = kb::log::app();
  // The logger is shared by the whole process, so the sink is removed right after the render and
  // before the first ASSERT, which could leave the test early.
  logger->sinks().push_back(sink);
  auto plan = small_plan(source, 0, 0.8, false);
  kb::RenderOptions options;
  options.encoders = {kb::Encoder::video_toolbox, kb::Encoder::x264};
  auto out = kb::render_clip(fake, plan, dir / "c1.mp4", options);
  logger->sinks().pop_back();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->encoder, kb::Encoder::x264);
  auto logged = sink->last_formatted();
  std::string all;
  for (const auto& l : logged) all += l;
  EXPECT_NE(all.find("encode failed, trying next encoder encoder=h264_videotoolbox"), std::string::npos) << all;
  EXPECT_NE(all.find("no such hardware"), std::string::npos) << all;

  // A failed re-export leaves the good file of that name as it was, and no temporary file.
  auto good = kb::test::read_file(out->path);
  auto broken = dir / "broken";
  kb::test::write_script(broken, "echo 'encoder exploded' >&2\nexit 1\n");
  options.encoders = {kb::Encoder::x264};
  auto failed = kb::render_clip(broken, plan, dir / "c1.mp4", options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "ffmpeg failed (exit code 1): encoder exploded");
  EXPECT_EQ(kb::test::read_file(dir / "c1.mp4"), good);

  // A range past the source's end encodes no frame: a failure, not an empty MP4.
  auto past = small_plan(source, 5, 6, false);
  auto empty = kb::render_clip(kFfmpeg, past, dir / "past.mp4", options);
  ASSERT_FALSE(empty);
  EXPECT_FALSE(fs::exists(dir / "past.mp4"));
  // The full listing also rules out temporary files from all the renders so far.
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"broken", "c1.mp4", "ffmpeg", "source.mp4"}));

  // Checks made before FFmpeg runs.
  auto missing = small_plan(dir / "nope.mp4", 0, 1, false);
  EXPECT_EQ(kb::render_clip(kFfmpeg, missing, dir / "x.mp4", options).error().display(),
            "input file not found: " + (dir / "nope.mp4").string());
  EXPECT_EQ(kb::render_clip(kFfmpeg, plan, "/", options).error().display(),
            "invalid argument: output has no parent directory");
  auto zero = small_plan(source, 0.5, 0.5, false);
  EXPECT_EQ(kb::render_clip(kFfmpeg, zero, dir / "x.mp4", options).error().kind, kb::CoreError::Kind::Invalid);
  options.encoders.clear();
  // The broken script would have answered "encoder exploded"; this message shows that an empty
  // encoder list is refused before FFmpeg is started.
  EXPECT_EQ(kb::render_clip(broken, plan, dir / "x.mp4", options).error().display(),
            "invalid argument: no working H.264 encoder in this FFmpeg build");
}

}  // namespace
