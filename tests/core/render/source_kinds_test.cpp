// Sources of the kinds users have that are not square-pixel, progressive, SDR stereo: each is
// planned and rendered for real, and the output is checked for what the viewer sees. The preview
// proxy and the frames sampled for face detection are checked too, for the fixes they apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/media/audio.hpp"
#include "core/media/preview_proxy.hpp"
#include "core/media/probe.hpp"
#include "core/media/thumbnail.hpp"
#include "core/render/render.hpp"
#include "core/render/render_plan.hpp"
#include "core/speech/wav_reader.hpp"
#include "core/transcript/transcript.hpp"
#include "support/faces_fixture.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kFfmpeg = kb::test::real_ffmpeg_dir() / "ffmpeg";
const fs::path kFfprobe = kb::test::real_ffmpeg_dir() / "ffprobe";

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {kFfmpeg.string(), "-hide_banner", "-v", "error", "-y"});
  const auto r = kb::test::run(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// One frame at `t` as grey bytes, rows top to bottom.
std::string gray_frame(const fs::path& file, double t) {
  const auto r = kb::test::run({kFfmpeg.string(), "-hide_banner", "-v", "error", "-ss", std::to_string(t), "-i",
                                file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

int at(const std::string& frame, int w, int x, int y) {
  return static_cast<unsigned char>(frame[static_cast<std::size_t>(y) * w + x]);
}

// Width over height of the bright pixels' bounding box.
double bright_box_aspect(const std::string& frame, int w, int h) {
  int x0 = w, x1 = -1, y0 = h, y1 = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (at(frame, w, x, y) > 200)
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  if (x1 < 0) return 0;
  return static_cast<double>(x1 - x0 + 1) / (y1 - y0 + 1);
}

// Combing: the mean vertical second difference, which alternating fields make large.
double comb(const std::string& frame, int w, int h) {
  double sum = 0;
  int n = 0;
  for (int y = 1; y + 1 < h; ++y)
    for (int x = 0; x < w; x += 2, ++n)
      sum += std::abs(2 * at(frame, w, x, y) - at(frame, w, x, y - 1) - at(frame, w, x, y + 1));
  return n ? sum / n : 0;
}

struct Loudness {
  double integrated = 0;
  double true_peak = 0;
};

// FFmpeg's own EBU R 128 meter with true peak.
Loudness loudness(const fs::path& file) {
  const auto r = kb::test::run({kFfmpeg.string(), "-hide_banner", "-nostats", "-i", file.string(), "-map", "0:a", "-af",
                                "ebur128=peak=true", "-f", "null", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  Loudness l;
  const auto i = r.err.rfind("I:");
  const auto peak = r.err.rfind("Peak:");
  EXPECT_TRUE(i != std::string::npos && peak != std::string::npos) << r.err;
  if (i != std::string::npos) l.integrated = std::stod(r.err.substr(i + 2));
  if (peak != std::string::npos) l.true_peak = std::stod(r.err.substr(peak + 5));
  return l;
}

std::string video_stream_entries(const fs::path& file, const std::string& entries) {
  const auto r = kb::test::run({kFfprobe.string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=" + entries, "-of", "default=nw=1", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The durations of the file's streams by type, "video=3.000000 audio=3.008000 ".
std::string stream_durations(const fs::path& file) {
  const auto r = kb::test::run({kFfprobe.string(), "-v", "error", "-show_entries", "stream=codec_type,duration", "-of",
                                "csv=p=0", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out;
  for (char c : r.out) out += c == ',' ? '=' : c == '\n' ? ' ' : c;
  return out;
}

// The seconds of the file's stream of one type (-1 without one).
double stream_duration(const fs::path& file, const std::string& type) {
  const auto all = stream_durations(file);
  const auto at = all.find(type + "=");
  if (at == std::string::npos) return -1;
  return std::stod(all.substr(at + type.size() + 1));
}

// A source of `video` seconds of picture and `sound` seconds of sound.
std::function<void(const fs::path&)> picture_and_sound(double video, double sound) {
  return [=](const fs::path& source) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=" + std::to_string(video), "-f", "lavfi", "-i",
            "sine=f=440:r=48000:d=" + std::to_string(sound), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a", "aac", "-f", "mp4", source.string()});
  };
}

std::function<void(const fs::path&)> flashes_and_beeps(const kb::test::Marks& marks) {
  return [=](const fs::path& source) { kb::test::make_marked_video(source, marks); };
}

// The output's sound decoded back to back as players that ignore edit lists play it (mono,
// 48 kHz): its length in samples and the starts of its beeps, in seconds.
struct Heard {
  std::size_t samples = 0;
  std::vector<double> beeps;
};

Heard heard(const fs::path& file) {
  const auto r = kb::test::run({kFfmpeg.string(), "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "s16le",
                                "-ac", "1", "-ar", "48000", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  Heard h;
  h.samples = r.out.size() / 2;
  std::size_t quiet_since = 0;
  for (std::size_t i = 0; i < h.samples; ++i) {
    std::int16_t v = 0;
    std::memcpy(&v, r.out.data() + 2 * i, 2);
    if (std::abs(v) < 2000) continue;
    if (h.beeps.empty() || i - quiet_since > 9600) h.beeps.push_back(static_cast<double>(i) / 48000);
    quiet_since = i;
  }
  return h;
}

// The times of the output's white frames.
std::vector<double> flashes(const fs::path& file) {
  const auto r =
      kb::test::run({kFfmpeg.string(), "-v", "error", "-i", file.string(), "-map", "0:v:0", "-vf",
                     "scale=8:8,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<double> times;
  double t = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("pts_time:"); at != std::string::npos) t = std::stod(line.substr(at + 9));
    if (auto at = line.find("YAVG="); at != std::string::npos && std::stod(line.substr(at + 5)) > 128) {
      times.push_back(t);
    }
  }
  return times;
}

// One RGB frame of a file at `t`, read with the given matrix, through `more` filters.
std::string rgb_frame(const fs::path& file, double t, const std::string& matrix, const std::string& more = "") {
  const auto r = kb::test::run(
      {kFfmpeg.string(), "-v", "error", "-ss", std::to_string(t), "-i", file.string(), "-frames:v", "1", "-vf",
       "scale=in_color_matrix=" + matrix + ",format=rgb24" + (more.empty() ? "" : "," + more), "-f", "rawvideo", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

double psnr(const std::string& a, const std::string& b) {
  EXPECT_EQ(a.size(), b.size());
  if (a.empty() || a.size() != b.size()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    sum += d * d;
  }
  return 10 * std::log10(255.0 * 255.0 / std::max(sum / static_cast<double>(a.size()), 1e-9));
}

// Four colours blended across the frame, made in RGB and coded with `matrix` ("bt601" or
// "bt709"); tagged so unless `tags` is empty. Still: any frame shows the same.
std::function<void(const fs::path&)> colour_blend(const std::string& size, const std::string& matrix,
                                                  const std::string& tags, const std::string& codec = "libx264") {
  return [=](const fs::path& source) {
    std::vector<std::string> args{
        "-f",   "lavfi",
        "-i",   "gradients=s=" + size + ":r=25:d=1:c0=red:c1=blue:c2=green:c3=yellow:nb_colors=4:speed=0.00001",
        "-c:v", codec};
    if (codec == "mjpeg") {
      args.insert(args.end(), {"-q:v", "1", "-pix_fmt", "yuvj420p", "-f", "mov"});
    } else {
      args.insert(args.end(), {"-vf", "scale=out_color_matrix=" + matrix + ",format=yuv420p", "-qp", "0", "-f", "mp4"});
    }
    if (!tags.empty()) args.insert(args.end(), {"-colorspace", tags, "-color_primaries", tags, "-color_trc", tags});
    args.push_back(source.string());
    ffmpeg(args);
  };
}

// One decoded frame at `t` in 8-bit 4:2:0, its luma and chroma planes apart.
struct Planes {
  std::string luma, chroma;
};

Planes yuv_frame(const fs::path& file, double t, std::uint32_t width, std::uint32_t height) {
  const auto r = kb::test::run({kFfmpeg.string(), "-hide_banner", "-v", "error", "-ss", std::to_string(t), "-i",
                                file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  EXPECT_EQ(r.out.size(), luma * 3 / 2);
  if (r.out.size() != luma * 3 / 2) return {};
  return {r.out.substr(0, luma), r.out.substr(luma)};
}

Planes yuv_frame(const fs::path& file, double t, const kb::RenderPlan& plan) {
  return yuv_frame(file, t, plan.output_width, plan.output_height);
}

double mean(const std::string& bytes) {
  double sum = 0;
  for (unsigned char c : bytes) sum += c;
  return bytes.empty() ? 0 : sum / static_cast<double>(bytes.size());
}

// The samples outside the limited range the output is tagged with (luma 16-235, chroma 16-240).
int out_of_range(const Planes& p) {
  int n = 0;
  for (unsigned char c : p.luma) n += c < 16 || c > 235;
  for (unsigned char c : p.chroma) n += c < 16 || c > 240;
  return n;
}

// An SDR scene a second per field: white (Y 235), then mid-grey (Y 126).
const std::string kWhiteThenGrey =
    "color=c=black:s=640x360:r=25:d=2,format=yuv420p,geq=lum='if(lt(T,1),235,126)':cb=128:cr=128";

// The same scene in HDR, SDR white at the reference white of BT.2408 (203 cd/m2; HLG at 75 %),
// then a second each of white and of BT.2020's green at the format's peak (10,000 cd/m2 PQ, HLG
// at 100 %). Flat fields: the encoder's ringing at edges would leave the range on its own.
std::function<void(const fs::path&)> hdr_scene(const std::string& transfer) {
  return [=](const fs::path& source) {
    const std::string peak = transfer == "smpte2084" ? "10000" : "1000";
    const std::string to_hdr = ":t=" + transfer + ":p=bt2020:m=bt2020nc:r=tv:npl=";
    ffmpeg({"-f",
            "lavfi",
            "-i",
            kWhiteThenGrey,
            "-f",
            "lavfi",
            "-i",
            "color=c=white:s=640x360:r=25:d=1,format=gbrp",
            "-f",
            "lavfi",
            "-i",
            "color=c=0x00ff00:s=640x360:r=25:d=1,format=gbrp",
            "-filter_complex",
            "[0:v]zscale=tin=bt709:pin=bt709:min=bt709:rin=tv" + to_hdr + "203,format=yuv420p10le[a];" +
                "[1:v][2:v]concat=n=2:v=1:a=0,zscale=tin=bt709:pin=bt2020:min=gbr:rin=pc" + to_hdr + peak +
                ",format=yuv420p10le[b];[a][b]concat=n=2:v=1:a=0",
            "-c:v",
            "libx265",
            "-x265-params",
            "log-level=error:lossless=1",
            "-pix_fmt",
            "yuv420p10le",
            "-color_trc",
            transfer,
            "-color_primaries",
            "bt2020",
            "-colorspace",
            "bt2020nc",
            "-f",
            "mp4",
            source.string()});
  };
}

// The first luma sample of the source's frame at `t`, 10-bit.
int source_code(const fs::path& source, double t) {
  const auto r = kb::test::run({kFfmpeg.string(), "-hide_banner", "-v", "error", "-ss", std::to_string(t), "-i",
                                source.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p10le", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.out.size() < 2) return -1;
  return static_cast<unsigned char>(r.out[0]) | static_cast<unsigned char>(r.out[1]) << 8;
}

// A moving white bar on black, 60 frames a second.
const std::string kMovingBar =
    "color=c=black:s=640x480:r=60:d=2[b];color=c=white:s=120x280:r=60:d=2[w];[b][w]overlay=x='40+t*300':y=100";
// Pink noise, the same in every channel.
std::string pink(const std::string& layout, int channels) {
  std::string pan = "anoisesrc=color=pink:amplitude=0.25:seed=7:d=4,pan=" + layout;
  for (int c = 0; c < channels; ++c) pan += "|c" + std::to_string(c) + "=c0";
  return pan;
}

struct Rendered {
  kb::RenderPlan plan;
  kb::CoreResult<kb::RenderOutput> output;
};

// Nothing of a failed render in the project folder: no clip, no partial file.
void left_nothing(const Rendered& r) {
  for (const auto& e : fs::directory_iterator(r.plan.source.parent_path() / r.plan.clip_id)) {
    EXPECT_NE(e.path().extension(), ".mp4") << e.path();
    EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
  }
}

// A clip of the marked source: sound as long as the clip within one AAC frame, the beeps at
// `beeps` (clip seconds) within a frame, and a white frame within a frame of each beep the
// picture covers (from `flashed_from` on).
void in_sync(const Rendered& r, const std::vector<double>& beeps, double flashed_from = 0) {
  ASSERT_TRUE(r.output) << r.output.error().display();
  const double frame = 1 / r.plan.fps;
  const Heard h = heard(r.output->path);
  EXPECT_NEAR(static_cast<double>(h.samples), (r.plan.end - r.plan.start) * 48000, 1024);
  ASSERT_EQ(h.beeps.size(), beeps.size()) << ::testing::PrintToString(h.beeps);
  const auto white = flashes(r.output->path);
  for (std::size_t k = 0; k < beeps.size(); ++k) {
    EXPECT_NEAR(h.beeps[k], beeps[k], frame) << k;
    if (beeps[k] < flashed_from) continue;
    const bool seen = std::ranges::any_of(white, [&](double t) { return std::abs(t - h.beeps[k]) <= frame + 1e-6; });
    EXPECT_TRUE(seen) << "beep at " << h.beeps[k] << ", white frames at " << ::testing::PrintToString(white);
  }
}

// The clip read as BT.709 against the source read as what it is, cropped and scaled alike.
double fidelity_as_bt709(const Rendered& r, const std::string& source_matrix) {
  const auto& p = r.plan;
  const auto x = static_cast<int>(std::lround(p.crop.keyframes.front().cx * p.source_width - p.crop.width / 2.0));
  const auto y = static_cast<int>(std::lround(p.crop.keyframes.front().cy * p.source_height - p.crop.height / 2.0));
  const std::string reference = rgb_frame(p.source, 0.4, source_matrix,
                                          fmt::format("crop={}:{}:{}:{},scale={}:{}:flags=lanczos", p.crop.width,
                                                      p.crop.height, x, y, p.output_width, p.output_height));
  return psnr(rgb_frame(r.output->path, 0.4, "bt709"), reference);
}

struct Case {
  std::string id;  // the test's name
  std::string name;
  std::function<void(const fs::path& source)> make;
  kb::Aspect aspect;
  double start, end;
  std::function<void(const Rendered&, const fs::path& dir)> check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Plans and renders the case's source, made in `dir` under `stem`, to "<stem>/<stem>.mp4".
Rendered render(const Case& c, const fs::path& dir, const std::string& stem) {
  const fs::path project = dir / stem;
  fs::create_directories(project);
  EXPECT_TRUE(kb::write_transcript_file(project / "transcript.json", kb::Transcript{"en", {}}));
  const fs::path source = dir / (stem + ".src");
  c.make(source);
  kb::Clip clip;
  clip.id = stem;
  clip.title = "T";
  clip.start = c.start;
  clip.end = c.end;
  auto plan = kb::build_render_plan({kFfmpeg, kFfprobe}, project, source, clip, c.aspect, std::nullopt, std::nullopt);
  EXPECT_TRUE(plan) << plan.error();
  if (!plan) return {{}, std::unexpected(kb::CoreError::invalid("no plan"))};
  kb::RenderOptions options;
  options.encoders = {kb::Encoder::x264};
  return {*plan, kb::render_clip(kFfmpeg, *plan, project / (stem + ".mp4"), options)};
}

// A reference the mended output is compared with.
Case progressive_bar() {
  return {"progressive",
          "progressive original of the interlaced source (the comb reference)",
          [](const fs::path& source) {
            ffmpeg({"-f", "lavfi", "-i", kMovingBar + ",fps=30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                    "yuv420p", "-f", "mp4", source.string()});
          },
          kb::Aspect::square,
          0,
          1,
          [](const Rendered&, const fs::path&) {}};
}

// A reference the mended output is compared with.
Case sdr_scene() {
  return {"sdr",
          "the HDR scenes in SDR (the brightness reference)",
          [](const fs::path& source) {
            ffmpeg({"-f", "lavfi", "-i", kWhiteThenGrey, "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p", "-f",
                    "mp4", source.string()});
          },
          kb::Aspect::square,
          0,
          2,
          [](const Rendered&, const fs::path&) {}};
}

// The HDR scene's render against the SDR one: reference white at 90-100 % of SDR white, the
// mid-grey where SDR has it, and nothing out of range even at the format's peak.
void check_hdr_scene(const Rendered& r, const fs::path& dir, int reference_white_code) {
  ASSERT_TRUE(r.output) << r.output.error().display();
  EXPECT_NEAR(source_code(r.plan.source, 0.5), reference_white_code, 2);  // the fixture itself
  const Rendered reference = render(sdr_scene(), dir, "reference");
  ASSERT_TRUE(reference.output) << reference.output.error().display();
  const Planes white = yuv_frame(r.output->path, 0.5, r.plan);
  EXPECT_GE(mean(white.luma), 213);
  EXPECT_LE(mean(white.luma), 235);
  EXPECT_NEAR(mean(yuv_frame(r.output->path, 1.5, r.plan).luma),
              mean(yuv_frame(reference.output->path, 1.5, reference.plan).luma), 8);
  for (double t : {0.5, 1.5, 2.5, 3.5}) EXPECT_EQ(out_of_range(yuv_frame(r.output->path, t, r.plan)), 0) << t;
}

// A reference the mended output is compared with.
Case stereo_pink() {
  return {"stereo",
          "stereo pink noise (the loudness reference)",
          [](const fs::path& source) {
            ffmpeg({"-f",        "lavfi",   "-i",      "color=c=gray:s=320x240:r=10:d=4",
                    "-f",        "lavfi",   "-i",      pink("stereo", 2),
                    "-c:v",      "libx264", "-preset", "ultrafast",
                    "-c:a",      "aac",     "-b:a",    "384k",
                    "-shortest", "-f",      "mp4",     source.string()});
          },
          kb::Aspect::square,
          0.5,
          2.5,
          [](const Rendered&, const fs::path&) {}};
}

std::vector<Case> source_kinds() {
  return {
      {"anamorphic", "anamorphic 32:27 MPEG-2: a drawn square stays 32:27 wide, in the clip and the thumbnail",
       [](const fs::path& source) {
         ffmpeg({"-f", "lavfi", "-i",
                 "color=c=black:s=720x480:r=25:d=1.5,drawbox=x=260:y=140:w=200:h=200:c=white:t=fill,setsar=32/27",
                 "-c:v", "mpeg2video", "-q:v", "3", "-f", "mpeg", source.string()});
       },
       kb::Aspect::square, 0, 1,
       [](const Rendered& r, const fs::path& dir) {
         EXPECT_EQ(r.plan.source_width, 854u);
         EXPECT_EQ(r.plan.crop.width, 480u);
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_NEAR(bright_box_aspect(gray_frame(r.output->path, 0.5), 1080, 1080), 32.0 / 27, 0.04);
         const fs::path thumbnail = dir / "thumbnail.jpg";
         ASSERT_TRUE(kb::make_thumbnail(kFfmpeg, r.plan.source, thumbnail, 2, false));
         EXPECT_EQ(video_stream_entries(thumbnail, "width,height,sample_aspect_ratio"),
                   "width=480\nheight=270\nsample_aspect_ratio=1:1\n");
       }},
      {"interlaced", "interlaced, top field first: no combing left, as little as in the progressive original",
       [](const fs::path& source) {
         ffmpeg({"-f", "lavfi", "-i", kMovingBar + ",tinterlace=mode=interleave_top", "-c:v", "libx264", "-preset",
                 "ultrafast", "-flags", "+ildct+ilme", "-top", "1", "-pix_fmt", "yuv420p", "-f", "mp4",
                 source.string()});
       },
       kb::Aspect::square, 0, 1,
       [](const Rendered& r, const fs::path& dir) {
         EXPECT_TRUE(r.plan.fixes.interlaced);
         ASSERT_TRUE(r.output) << r.output.error().display();
         const Rendered reference = render(progressive_bar(), dir, "reference");
         ASSERT_TRUE(reference.output) << reference.output.error().display();
         const double progressive_comb = comb(gray_frame(reference.output->path, 0.5), 1080, 1080);
         // Left combed, the bar's edges measure about seven times the original's.
         EXPECT_LT(comb(gray_frame(r.output->path, 0.5), 1080, 1080), 2 * progressive_comb + 0.05);
       }},
      {"hlg", "HLG HEVC 10-bit: tone-mapped and tagged BT.709",
       [](const fs::path& source) {
         ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=2", "-c:v", "libx265", "-x265-params",
                 "log-level=error", "-pix_fmt", "yuv420p10le", "-color_trc", "arib-std-b67", "-color_primaries",
                 "bt2020", "-colorspace", "bt2020nc", "-f", "mp4", source.string()});
       },
       kb::Aspect::vertical, 0, 1,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.fixes.hdr_transfer, "arib-std-b67");
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "pix_fmt,color_space,color_transfer,color_primaries"),
                   "pix_fmt=yuv420p\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
       }},
      {"surround", "5.1 pink noise: as loud as the same noise in stereo, true peak under the ceiling",
       [](const fs::path& source) {
         ffmpeg({"-f",        "lavfi",   "-i",      "color=c=gray:s=320x240:r=10:d=4",
                 "-f",        "lavfi",   "-i",      pink("5.1", 6),
                 "-c:v",      "libx264", "-preset", "ultrafast",
                 "-c:a",      "aac",     "-b:a",    "384k",
                 "-shortest", "-f",      "mp4",     source.string()});
       },
       kb::Aspect::square, 0.5, 2.5,
       [](const Rendered& r, const fs::path& dir) {
         EXPECT_EQ(r.plan.fixes.channels, 6u);
         ASSERT_TRUE(r.output) << r.output.error().display();
         const Rendered reference = render(stereo_pink(), dir, "reference");
         ASSERT_TRUE(reference.output) << reference.output.error().display();
         const double stereo_loudness = loudness(reference.output->path).integrated;
         EXPECT_NEAR(stereo_loudness, -14.0, 1.0);
         const auto l = loudness(r.output->path);
         EXPECT_NEAR(l.integrated, stereo_loudness, 0.5);
         EXPECT_LE(l.true_peak, -1.5);
       }},
      {"truncated", "an MP4 cut in half with its index in front: the clip past the break fails and leaves nothing",
       [](const fs::path& source) {
         const fs::path whole = source.string() + ".whole";
         ffmpeg({"-f",         "lavfi",   "-i",        "testsrc2=s=320x240:r=30:d=8",
                 "-f",         "lavfi",   "-i",        "sine=f=440:d=8",
                 "-c:v",       "libx264", "-preset",   "ultrafast",
                 "-c:a",       "aac",     "-shortest", "-movflags",
                 "+faststart", "-f",      "mp4",       whole.string()});
         const std::string bytes = kb::test::read_file(whole);
         kb::test::write_file(source, bytes.substr(0, bytes.size() / 2));
       },
       kb::Aspect::square, 1, 7,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.end, 7.0);  // the index still promises 8 s
         ASSERT_FALSE(r.output);
         EXPECT_EQ(r.output.error().display().substr(0, 19), "The source ends at ");
         EXPECT_NE(r.output.error().display().find("; it may be incomplete."), std::string::npos);
         for (const auto& e : fs::directory_iterator(r.plan.source.parent_path() / r.plan.clip_id)) {
           EXPECT_NE(e.path().extension(), ".mp4") << e.path();
           EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
         }
       }},
      {"picture_ends_square",
       "3.5 s of picture, 6 s of sound, square, a clip across the picture's end: fails, naming it",
       picture_and_sound(3.5, 6), kb::Aspect::square, 2, 5,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.end, 5.0);
         ASSERT_FALSE(r.output);
         EXPECT_EQ(r.output.error().display(), "The source's picture ends at 0:03, before this clip does.");
         left_nothing(r);
       }},
      {"sound_ends_square",
       "5 s of picture, 2 s of sound, square, a clip across the sound's end: both streams run its length",
       picture_and_sound(5, 2), kb::Aspect::square, 1, 4,
       [](const Rendered& r, const fs::path&) {
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_NEAR(stream_duration(r.output->path, "video"), 3.0, 0.05) << stream_durations(r.output->path);
         EXPECT_NEAR(stream_duration(r.output->path, "audio"), 3.0, 0.05) << stream_durations(r.output->path);
       }},
      {"picture_ends_vertical",
       "3.5 s of picture, 6 s of sound, vertical, a clip across the picture's end: fails, naming it",
       picture_and_sound(3.5, 6), kb::Aspect::vertical, 2, 5,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.end, 5.0);
         ASSERT_FALSE(r.output);
         EXPECT_EQ(r.output.error().display(), "The source's picture ends at 0:03, before this clip does.");
         left_nothing(r);
       }},
      {"sound_ends_vertical",
       "5 s of picture, 2 s of sound, vertical, a clip across the sound's end: both streams run its length",
       picture_and_sound(5, 2), kb::Aspect::vertical, 1, 4,
       [](const Rendered& r, const fs::path&) {
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_NEAR(stream_duration(r.output->path, "video"), 3.0, 0.05) << stream_durations(r.output->path);
         EXPECT_NEAR(stream_duration(r.output->path, "audio"), 3.0, 0.05) << stream_durations(r.output->path);
       }},
      {"sound_starts_late", "sound from 3 s of a 7 s picture: silence until it starts, then every beep in place",
       flashes_and_beeps({0, 7, 3, 7, {}}), kb::Aspect::square, 1.6, 5.6,
       [](const Rendered& r, const fs::path&) {
         in_sync(r, {1.9, 2.9, 3.9});
       }},
      {"sound_hole", "no sound packets from 2.7 to 3.7 s: the hole stays silent, the beeps after it in place",
       flashes_and_beeps({0, 7, 0, 7, {{2.7, 3.7}}}), kb::Aspect::square, 1.6, 5.6,
       [](const Rendered& r, const fs::path&) {
         in_sync(r, {0.9, 2.9, 3.9});
       }},
      {"sound_dropouts", "three 0.2 s dropouts: no beep moves ahead of its picture",
       flashes_and_beeps({0, 7, 0, 7, {{2.7, 2.9}, {3.7, 3.9}, {4.7, 4.9}}}), kb::Aspect::square, 1.6, 5.6,
       [](const Rendered& r, const fs::path&) {
         in_sync(r, {0.9, 1.9, 2.9, 3.9});
       }},
      {"picture_starts_late", "picture from 3 s, sound from 0: the sound before the picture is kept",
       flashes_and_beeps({3, 8, 0, 8, {}}), kb::Aspect::square, 1.6, 5.6,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.picture.starts_at, 3.0);
         in_sync(r, {0.9, 1.9, 2.9, 3.9}, 1.4);
       }},
      {"silent_off_the_frame_grid", "no sound, a clip starting between two frames: every frame of it, from 0",
       [](const fs::path& source) {
         ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast",
                 "-pix_fmt", "yuv420p", "-f", "mp4", source.string()});
       },
       kb::Aspect::square, 0.5, 3.5,
       [](const Rendered& r, const fs::path&) {
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "nb_frames,start_time"), "start_time=0.000000\nnb_frames=75\n");
       }},
      {"tonal_jingle", "plucked notes cut mid-note: loudness -14, true peak of the AAC file under -1 dBTP",
       [](const fs::path& source) {
         ffmpeg({"-f",
                 "lavfi",
                 "-i",
                 "color=c=gray:s=320x240:r=10:d=4",
                 "-f",
                 "lavfi",
                 "-i",
                 "aevalsrc='0.7*sin(2*PI*440*t)*exp(-30*mod(t,0.5))+0.05*sin(2*PI*220*t)|"
                 "0.7*sin(2*PI*660*t)*exp(-30*mod(t,0.5))+0.05*sin(2*PI*220*t)':s=48000:d=4",
                 "-c:v",
                 "libx264",
                 "-preset",
                 "ultrafast",
                 "-c:a",
                 "aac",
                 "-b:a",
                 "256k",
                 "-shortest",
                 "-f",
                 "mp4",
                 source.string()});
       },
       kb::Aspect::square, 0.52, 3.52,
       [](const Rendered& r, const fs::path&) {
         ASSERT_TRUE(r.output) << r.output.error().display();
         const auto l = loudness(r.output->path);
         EXPECT_NEAR(l.integrated, -14.0, 1.0);
         EXPECT_LE(l.true_peak, -1.0);
       }},
      {"sd_bt601", "720x480 coded and tagged BT.601: coded and tagged BT.709",
       colour_blend("720x480", "bt601", "smpte170m"), kb::Aspect::square, 0, 0.8,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.fixes.matrix, "bt601");
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "color_space,color_transfer,color_primaries"),
                   "color_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
         // Left in BT.601, it measures about 27 dB.
         EXPECT_GE(fidelity_as_bt709(r, "bt601"), 40);
       }},
      {"sd_untagged", "640x360 BT.601 without tags: taken as BT.601 for its size", colour_blend("640x360", "bt601", ""),
       kb::Aspect::square, 0, 0.8,
       [](const Rendered& r, const fs::path&) {
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "color_space"), "color_space=bt709\n");
         EXPECT_GE(fidelity_as_bt709(r, "bt601"), 40);
       }},
      {"hd_untagged", "1280x720 BT.709 without tags: taken as BT.709 for its size, left as it is",
       colour_blend("1280x720", "bt709", ""), kb::Aspect::square, 0, 0.8,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.fixes.matrix, "");
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "color_space"), "color_space=bt709\n");
         EXPECT_GE(fidelity_as_bt709(r, "bt709"), 40);
       }},
      {"motion_jpeg", "Motion-JPEG 1280x720, full range with the JPEG matrix: coded and tagged BT.709",
       colour_blend("1280x720", "", "", "mjpeg"), kb::Aspect::square, 0, 0.8,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.fixes.matrix, "bt601");
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "color_range,color_space,color_transfer,color_primaries"),
                   "color_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
         // Left in the JPEG matrix, it measures about 28 dB.
         EXPECT_GE(fidelity_as_bt709(r, "bt601"), 40);
       }},
      {"hlg_reference_white", "HLG: reference white (75 %) near SDR white, mid-grey as in SDR, all in range",
       hdr_scene("arib-std-b67"), kb::Aspect::square, 0, 4,
       [](const Rendered& r, const fs::path& dir) { check_hdr_scene(r, dir, 721); }},
      {"pq_reference_white",
       "PQ: reference white (203 cd/m2) near SDR white, mid-grey as in SDR, 10,000 cd/m2 in range",
       hdr_scene("smpte2084"), kb::Aspect::square, 0, 4,
       [](const Rendered& r, const fs::path& dir) { check_hdr_scene(r, dir, 573); }},
      {"portrait", "portrait, the face 39 % of its width: the square crop follows it up the frame",
       [](const fs::path& source) {
         // The photo's middle (the face about 62 % of it) at the top left of a 540x960 frame.
         ffmpeg({"-f",
                 "lavfi",
                 "-i",
                 "color=c=0x606060:s=540x960:r=5:d=2",
                 "-loop",
                 "1",
                 "-framerate",
                 "5",
                 "-i",
                 kb::test::kPortrait,
                 "-filter_complex",
                 "[1:v]crop=256:420:143:20,scale=336:-2[p];[0:v][p]overlay=x=20:y=60:shortest=1",
                 "-c:v",
                 "libx264",
                 "-preset",
                 "ultrafast",
                 "-pix_fmt",
                 "yuv420p",
                 "-f",
                 "mp4",
                 source.string()});
       },
       kb::Aspect::square, 0, 1,
       [](const Rendered& r, const fs::path&) {
         ASSERT_EQ(r.plan.crop.height, 540u);
         ASSERT_FALSE(r.plan.crop.keyframes.empty());
         // The face centre sits near 0.36 of the height; the crop centre a tenth of the crop below.
         for (const auto& k : r.plan.crop.keyframes) EXPECT_NEAR(k.cy, 0.36 + 0.05625, 0.05);
         EXPECT_TRUE(r.output) << r.output.error().display();
       }},
  };
}

// Sources without a seek index, and sounds that end before the container says.

// Picture and sound of 25 fps with a white frame and a 40 ms beep every 2 s from 0 (the picture's
// own time), H.264 with a key frame every 1.2 s, as a transport stream.
void flashing_ts(const fs::path& out, double seconds, const std::vector<std::string>& more = {}) {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> args{
      "-f",      "lavfi",
      "-i",      "testsrc2=s=640x360:r=25:d=" + d,
      "-f",      "lavfi",
      "-i",      "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t,2),0.04)':s=48000:d=" + d,
      "-vf",     "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t+0.01,2),0.02)'",
      "-c:v",    "libx264",
      "-preset", "veryfast",
      "-g",      "30",
      "-c:a",    "aac"};
  args.insert(args.end(), more.begin(), more.end());
  args.insert(args.end(), {"-f", "mpegts", out.string()});
  ffmpeg(args);
}

// Each frame's change from the one before, for the first `frames` frames: a frame held over the
// clip's start shows as zeros.
std::vector<double> frame_changes(const fs::path& file, int frames) {
  const auto r =
      kb::test::run({kFfmpeg.string(), "-v", "error", "-i", file.string(), "-frames:v", std::to_string(frames), "-vf",
                     "signalstats,metadata=print:key=lavfi.signalstats.YDIF:file=-", "-f", "null", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<double> changes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (auto at = line.find("YDIF="); at != std::string::npos) changes.push_back(std::stod(line.substr(at + 5)));
  return changes;
}

// The sound of `source` extracted as the analysis does, expecting what its probe says.
kb::CoreResult<void> analysed_sound(const fs::path& source, const fs::path& wav) {
  const auto info = kb::probe_video(kFfprobe, source);
  if (!info) return std::unexpected(info.error());
  return kb::extract_audio(kFfmpeg, source, wav, info->audio_duration > 0 ? info->audio_duration : info->duration);
}

// The seconds of a 16 kHz mono 16-bit WAV.
double wav_seconds(const fs::path& wav) {
  const auto layout = kb::speech::read_wav_layout(wav);
  EXPECT_TRUE(layout) << layout.error().display();
  return layout ? layout->data_length / 32000.0 : 0;
}

std::vector<Case> seek_and_length_kinds() {
  return {
      {"ts_under_mp4_name",
       "MPEG-TS under another container's name, a clip from inside a group of pictures: every frame from its start",
       [](const fs::path& source) { flashing_ts(source, 12); }, kb::Aspect::vertical, 5.5, 9.5,
       [](const Rendered& r, const fs::path&) {
         EXPECT_TRUE(r.plan.seek.checked);  // found from the probe, whatever the name
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "nb_frames,start_time"),
                   "start_time=0.000000\nnb_frames=100\n");
         // Sought by time alone, the frame at the group's next key frame (6.0 s) is held from 5.5 s.
         const auto changes = frame_changes(r.output->path, 12);
         ASSERT_GE(changes.size(), 12u);
         for (std::size_t k = 1; k < 12; ++k) EXPECT_GT(changes[k], 0.5) << k;
         in_sync(r, {0.5, 2.5});
       }},
      {"ts_joined",
       "two transport streams joined, the second's timestamps restarting: the real length, analysed, a clip across "
       "the join whole and in sync",
       [](const fs::path& source) {
         const fs::path first = source.string() + ".1", second = source.string() + ".2";
         flashing_ts(first, 4);
         flashing_ts(second, 4, {"-output_ts_offset", "1000"});
         kb::test::write_file(source, kb::test::read_file(first) + kb::test::read_file(second));
       },
       kb::Aspect::square, 2.5, 6.5,
       [](const Rendered& r, const fs::path& dir) {
         const auto info = kb::probe_video(kFfprobe, r.plan.source);
         ASSERT_TRUE(info) << info.error().display();
         EXPECT_NEAR(info->duration, 8.0, 0.1);
         const fs::path wav = dir / "audio.wav";
         const auto analysed = analysed_sound(r.plan.source, wav);
         ASSERT_TRUE(analysed) << analysed.error().display();
         EXPECT_NEAR(wav_seconds(wav), 8.0, 0.1);
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "nb_frames,start_time"),
                   "start_time=0.000000\nnb_frames=100\n");
         // Each piece's picture starts 21 ms after its sound (the encoder's delay), and its sound
         // runs on as long past its picture's end: the second piece's flashes at 4.02 and 6.02 s
         // of the file, its beeps up to 50 ms after them.
         in_sync(r, {1.52, 3.52});
       }},
      {"webm_short_sound",
       "VP9 and Opus in WebM, the sound ending 1.5 s before the picture: analysed, and a short extraction still caught",
       [](const fs::path& source) {
         ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=4", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=2.5",
                 "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus", "-f", "webm",
                 source.string()});
       },
       kb::Aspect::square, 0.5, 3.5,
       [](const Rendered& r, const fs::path& dir) {
         const auto info = kb::probe_video(kFfprobe, r.plan.source);
         ASSERT_TRUE(info) << info.error().display();
         EXPECT_NEAR(info->duration, 4.0, 0.1);
         EXPECT_NEAR(info->audio_duration, 2.5, 0.1);
         const auto analysed = analysed_sound(r.plan.source, dir / "audio.wav");
         EXPECT_TRUE(analysed) << analysed.error().display();
         // The same sound in MP4, whose stream has a length of its own.
         const fs::path mp4 = dir / "short-sound.mp4";
         picture_and_sound(4, 2.5)(mp4);
         const auto in_mp4 = analysed_sound(mp4, dir / "mp4.wav");
         EXPECT_TRUE(in_mp4) << in_mp4.error().display();
         // An extraction cut at 1.5 s is still too short.
         const fs::path cut = dir / "cut.wav";
         ffmpeg({"-i", r.plan.source.string(), "-t", "1.5", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
                 cut.string()});
         const auto checked = kb::check_extracted_audio(cut, info->audio_duration);
         ASSERT_FALSE(checked);
         EXPECT_EQ(checked.error().display(), "The sound extracted from this video ends early (1.5 of 2.5 seconds).");
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_NEAR(stream_duration(r.output->path, "video"), 3.0, 0.05) << stream_durations(r.output->path);
         EXPECT_NEAR(stream_duration(r.output->path, "audio"), 3.0, 0.05) << stream_durations(r.output->path);
       }},
  };
}

class SourceKinds : public ::testing::TestWithParam<Case> {};

TEST_P(SourceKinds, ComesOutAsTheViewerSeesIt) {
  kb::test::TempDir dir;
  GetParam().check(render(GetParam(), dir.path(), "clip"), dir / "clip");
}

INSTANTIATE_TEST_SUITE_P(Table, SourceKinds, ::testing::ValuesIn(source_kinds()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.id; });
INSTANTIATE_TEST_SUITE_P(SeekAndLength, SourceKinds, ::testing::ValuesIn(seek_and_length_kinds()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.id; });

// Sounds whose peaks fall between the samples or come in short bursts, and sound the export drops:
// judged on the AAC file, by FFmpeg's own meter and by its decoded samples.

struct Peaks {
  double integrated = 0;   // LUFS
  double true_peak = 0;    // dBTP
  double sample_peak = 0;  // the largest decoded sample, as a linear amplitude
};

Peaks peaks(const fs::path& file) {
  Peaks p;
  const Loudness l = loudness(file);
  p.integrated = l.integrated;
  p.true_peak = l.true_peak;
  const auto r =
      kb::test::run({kFfmpeg.string(), "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "f32le", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (std::size_t at = 0; at + 4 <= r.out.size(); at += 4) {
    float v = 0;
    std::memcpy(&v, r.out.data() + at, 4);
    p.sample_peak = std::max(p.sample_peak, static_cast<double>(std::fabs(v)));
  }
  return p;
}

// At the target loudness, the true peak under -1 dBTP and no decoded sample past full scale.
void loud_under_the_ceiling(const Rendered& r) {
  ASSERT_TRUE(r.output) << r.output.error().display();
  const Peaks p = peaks(r.output->path);
  EXPECT_NEAR(p.integrated, -14.0, 1.0);
  EXPECT_LE(p.true_peak, -1.0);
  EXPECT_LE(p.sample_peak, 1.0);
}

// Six seconds of a small picture and of the sound `expression` makes (stereo, 24-bit PCM).
std::function<void(const fs::path&)> picture_and_sound_of(const std::string& expression) {
  return [=](const fs::path& source) {
    ffmpeg({"-f",        "lavfi",   "-i",      "testsrc2=s=320x240:r=25:d=6",
            "-f",        "lavfi",   "-i",      fmt::format("aevalsrc='{}':s=48000:d=6:c=stereo", expression),
            "-c:v",      "libx264", "-preset", "ultrafast",
            "-pix_fmt",  "yuv420p", "-c:a",    "pcm_s24le",
            "-shortest", "-f",      "mov",     source.string()});
  };
}

std::vector<Case> sound_kinds() {
  return {
      // Sampled at 45 degrees, a sine at a quarter of the rate peaks 3 dB over its samples.
      {"sine_bursts", "3 ms a second of a quarter-rate sine whose samples touch full scale, over noise",
       picture_and_sound_of("if(lt(mod(t,1),0.003),1.4128*sin(2*PI*12000*t+PI/4),0.1*(2*random(0)-1))"),
       kb::Aspect::square, 1.5, 5.5, [](const Rendered& r, const fs::path&) { loud_under_the_ceiling(r); }},
      {"claps", "5 ms bursts of full-scale noise (claps, a microphone bumped) over a quiet tone",
       picture_and_sound_of(
           "if(lt(mod(t,1),0.005),0.999*(2*random(0)-1),0.05*sin(2*PI*220*t)*(0.5+0.5*sin(2*PI*3*t)))"),
       kb::Aspect::square, 1.5, 5.5, [](const Rendered& r, const fs::path&) { loud_under_the_ceiling(r); }},
      {"hard_edit", "noise cut to a full-scale tone at its crest and back: two steps across the scale",
       picture_and_sound_of("if(between(t,3,3.1),0.99*cos(2*PI*1000*(t-3)),0.15*(2*random(0)-1))"), kb::Aspect::square,
       1.5, 5.5, [](const Rendered& r, const fs::path&) { loud_under_the_ceiling(r); }},
      // Measured at 96 kHz, the tone the export drops made the clip come out about 3 LU quiet.
      {"sound_96k", "96 kHz pink noise with a loud 30 kHz tone: as loud as exported, at 48 kHz",
       [](const fs::path& source) {
         ffmpeg({"-f",
                 "lavfi",
                 "-i",
                 "testsrc2=s=320x240:r=25:d=6",
                 "-f",
                 "lavfi",
                 "-i",
                 "anoisesrc=color=pink:amplitude=0.3:seed=5:r=96000:d=6",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=f=30000:r=96000:d=6",
                 "-filter_complex",
                 "[2:a]volume=0.4[u];[1:a][u]amix=inputs=2:normalize=0,pan=stereo|c0=c0|c1=c0[a]",
                 "-map",
                 "0:v",
                 "-map",
                 "[a]",
                 "-c:v",
                 "libx264",
                 "-preset",
                 "ultrafast",
                 "-pix_fmt",
                 "yuv420p",
                 "-c:a",
                 "pcm_s24le",
                 "-f",
                 "mov",
                 source.string()});
       },
       kb::Aspect::square, 1.5, 5.5,
       [](const Rendered& r, const fs::path&) {
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_NEAR(peaks(r.output->path).integrated, -14.0, 1.0);
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Sound, SourceKinds, ::testing::ValuesIn(sound_kinds()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.id; });

// The source of a row of the table above.
std::function<void(const fs::path&)> kind(const std::string& id) {
  for (const Case& c : source_kinds())
    if (c.id == id) return c.make;
  ADD_FAILURE() << "no source kind " << id;
  return [](const fs::path&) {};
}

// The preview proxy of a source, made with the fixes its probe asks for.
fs::path proxy_of(const std::function<void(const fs::path&)>& make, const fs::path& dir, const std::string& stem) {
  const fs::path source = dir / (stem + ".src");
  make(source);
  const auto info = kb::probe_video(kFfprobe, source);
  EXPECT_TRUE(info) << info.error().display();
  const fs::path proxy = dir / (stem + ".mp4");
  const auto made = kb::make_preview_proxy(kFfmpeg, source, proxy, kb::Encoder::x264, info.value_or(kb::MediaInfo{}));
  EXPECT_TRUE(made) << made.error().display();
  return proxy;
}

TEST(SourceKindsPreview, AnAnamorphicSourcesProxyHasSquarePixels) {
  kb::test::TempDir dir;
  const fs::path proxy = proxy_of(kind("anamorphic"), dir.path(), "anamorphic");
  // 854x480 on display: 960x540 of square pixels, where the stored shape alone would give
  // 810x540, and the rounding of 960.75 to 960 pixels 1281:1280.
  ASSERT_EQ(video_stream_entries(proxy, "width,height,sample_aspect_ratio"),
            "width=960\nheight=540\nsample_aspect_ratio=1:1\n");
  EXPECT_NEAR(bright_box_aspect(gray_frame(proxy, 0.5), 960, 540), 32.0 / 27, 0.04);
}

TEST(SourceKindsPreview, AnInterlacedSourcesProxyIsDeinterlaced) {
  kb::test::TempDir dir;
  const fs::path proxy = proxy_of(kind("interlaced"), dir.path(), "interlaced");
  const fs::path reference = proxy_of(progressive_bar().make, dir.path(), "progressive");
  // 640x480 at 540 lines. Left combed, the bar's edges measure about thirteen times the original's.
  EXPECT_LT(comb(gray_frame(proxy, 0.5), 720, 540), 2 * comb(gray_frame(reference, 0.5), 720, 540) + 0.05);
}

TEST(SourceKindsPreview, AnHdrSourcesProxyIsToneMappedIntoTheSdrRange) {
  kb::test::TempDir dir;
  const fs::path reference = proxy_of(sdr_scene().make, dir.path(), "sdr");
  for (const char* transfer : {"arib-std-b67", "smpte2084"}) {
    SCOPED_TRACE(transfer);
    const fs::path proxy = proxy_of(hdr_scene(transfer), dir.path(), transfer);
    EXPECT_EQ(video_stream_entries(proxy, "pix_fmt,color_space,color_transfer,color_primaries"),
              "pix_fmt=yuv420p\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
    const Planes white = yuv_frame(proxy, 0.5, 960, 540);
    EXPECT_GE(mean(white.luma), 213);
    EXPECT_LE(mean(white.luma), 235);
    EXPECT_NEAR(mean(yuv_frame(proxy, 1.5, 960, 540).luma), mean(yuv_frame(reference, 1.5, 960, 540).luma), 8);
    for (double t : {0.5, 1.5, 2.5, 3.5}) EXPECT_EQ(out_of_range(yuv_frame(proxy, t, 960, 540)), 0) << t;
  }
}

TEST(SourceKindsPreview, AnSdOrJpegMatrixSourcesProxyIsBt709) {
  kb::test::TempDir dir;
  struct Case {
    const char* id;
    std::function<void(const fs::path&)> make;
    std::string size;  // of the proxy
  };
  const Case cases[] = {{"sd", kind("sd_bt601"), "810:540"}, {"mjpeg", kind("motion_jpeg"), "960:540"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path proxy = proxy_of(c.make, dir.path(), c.id);
    EXPECT_EQ(video_stream_entries(proxy, "color_space,color_transfer,color_primaries"),
              "color_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
    const std::string reference =
        rgb_frame(dir / (std::string(c.id) + ".src"), 0.4, "bt601", "scale=" + c.size + ":flags=bicubic");
    EXPECT_GE(psnr(rgb_frame(proxy, 0.4, "bt709"), reference), 40);
  }
}

TEST(SourceKindsPreview, ASurroundSourcesProxyIsStereo) {
  kb::test::TempDir dir;
  const fs::path proxy = proxy_of(kind("surround"), dir.path(), "surround");
  const auto r = kb::test::run({kFfprobe.string(), "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=channels,channel_layout", "-of", "default=nw=1", proxy.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "channels=2\nchannel_layout=stereo\n");
}

// Colour edges and the proxy's time line. A still of saturated blocks, thin bars and a ring,
// their edges off the 2x2 chroma grid, coded with BT.601 (H.264, chroma beside the left luma
// sample) or as full-range Motion-JPEG (chroma between the samples): an edge the conversion
// smears shows at once. The references are made with zscale, another resizer and another
// conversion than the renderer's.
std::function<void(const fs::path&)> colour_edges(const std::string& size, const std::string& codec) {
  return [=](const fs::path& source) {
    std::vector<std::string> args{
        "-f",
        "lavfi",
        "-i",
        "color=c=0x2030c0:s=" + size +
            ":r=25:d=1,format=yuv444p,"
            "drawbox=x=iw/8+1:y=ih/8+1:w=iw/4:h=ih/3:c=red:t=fill,"
            "drawbox=x=iw/2+1:y=ih/6+1:w=iw/5+1:h=ih/2:c=0x00ff40:t=fill,"
            "drawbox=x=iw/3+1:y=ih/2+1:w=iw/3:h=ih/4:c=yellow:t=fill,"
            "drawgrid=w=iw/7:h=ih/5:t=3:c=magenta,"
            "geq=lum='p(X,Y)':cb='if(lt(hypot(X-W/2,Y-H/2),H/5)*gt(hypot(X-W/2,Y-H/2),H/7),40,p(X,Y))':"
            "cr='if(lt(hypot(X-W/2,Y-H/2),H/5)*gt(hypot(X-W/2,Y-H/2),H/7),230,p(X,Y))'",
        "-c:v",
        codec};
    if (codec == "mjpeg") {
      args.insert(args.end(), {"-q:v", "1", "-pix_fmt", "yuvj420p", "-f", "mov"});
    } else {
      args.insert(args.end(), {"-pix_fmt", "yuv420p", "-qp", "0", "-colorspace", "smpte170m", "-color_primaries",
                               "smpte170m", "-color_trc", "smpte170m", "-f", "mp4"});
    }
    args.push_back(source.string());
    ffmpeg(args);
  };
}

// How a picture's planes are read: zscale's matrix, range and chroma location names.
struct Coding {
  std::string matrix, range, chroma;
};
const Coding kBt601{"170m", "limited", "left"};
const Coding kJpeg{"170m", "full", "center"};
const Coding kBt709{"709", "limited", "left"};

// The frame at `t` through `before` (FFmpeg filters, or none), then resized by zscale to
// `size` ("WxH"; none keeps it) with `kernel`, converted from `coding` to BT.709 4:2:0, as
// RGB bytes read back as BT.709.
std::string zscaled_rgb(const fs::path& file, double t, const std::string& before, const Coding& coding,
                        const std::string& size = "", const std::string& kernel = "lanczos") {
  std::string resize;
  if (const auto x = size.find('x'); x != std::string::npos) {
    resize = "w=" + size.substr(0, x) + ":h=" + size.substr(x + 1) + ":f=" + kernel + ":";
  }
  const std::string chain = (before.empty() ? "" : before + ",") + "zscale=" + resize + "min=" + coding.matrix +
                            ":rin=" + coding.range + ":cin=" + coding.chroma +
                            ":m=709:r=limited:c=left,format=yuv420p,zscale=min=709:rin=limited:cin=left,format=gbrp";
  const auto r = kb::test::run({kFfmpeg.string(), "-hide_banner", "-v", "error", "-ss", std::to_string(t), "-i",
                                file.string(), "-frames:v", "1", "-vf", chain, "-f", "rawvideo", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The clip against the source converted by zscale alone, cropped where the plan crops it.
double fidelity_to_zscale(const Rendered& r, const Coding& coding) {
  const auto& p = r.plan;
  const auto x = static_cast<int>(std::lround(p.crop.keyframes.front().cx * p.source_width - p.crop.width / 2.0));
  const auto y = static_cast<int>(std::lround(p.crop.keyframes.front().cy * p.source_height - p.crop.height / 2.0));
  const std::string reference =
      zscaled_rgb(p.source, 0.4, fmt::format("crop={}:{}:{}:{}", p.crop.width, p.crop.height, x, y), coding,
                  fmt::format("{}x{}", p.output_width, p.output_height));
  return psnr(zscaled_rgb(r.output->path, 0.4, "", kBt709), reference);
}

std::vector<Case> colour_edge_kinds() {
  return {
      {"sd_colour_edges", "720x480 BT.601 with colour edges, vertical: as zscale converts it, edges and all",
       colour_edges("720x480", "libx264"), kb::Aspect::vertical, 0, 0.8,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.fixes.matrix, "bt601");
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "color_space,color_transfer,color_primaries"),
                   "color_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
         // The resize's own conversion, chroma taken between the samples: about 31 dB.
         EXPECT_GE(fidelity_to_zscale(r, kBt601), 40);
       }},
      {"jpeg_colour_edges", "Motion-JPEG 1280x720 with colour edges, vertical: as zscale converts it, in range",
       colour_edges("1280x720", "mjpeg"), kb::Aspect::vertical, 0, 0.8,
       [](const Rendered& r, const fs::path&) {
         EXPECT_EQ(r.plan.fixes.matrix, "bt601");
         ASSERT_TRUE(r.output) << r.output.error().display();
         EXPECT_EQ(video_stream_entries(r.output->path, "color_range,color_space"),
                   "color_range=tv\ncolor_space=bt709\n");
         // The resize's own conversion: about 37 dB.
         EXPECT_GE(fidelity_to_zscale(r, kJpeg), 40);
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(ColourEdges, SourceKinds, ::testing::ValuesIn(colour_edge_kinds()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.id; });

TEST(SourceKindsPreview, AnSdOrJpegSourcesProxyKeepsItsColourEdges) {
  kb::test::TempDir dir;
  struct Case {
    const char* id;
    std::function<void(const fs::path&)> make;
    Coding coding;
    std::string size;  // of the proxy
  };
  const Case cases[] = {{"sd", colour_edges("720x480", "libx264"), kBt601, "810x540"},
                        {"mjpeg", colour_edges("1280x720", "mjpeg"), kJpeg, "960x540"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path proxy = proxy_of(c.make, dir.path(), c.id);
    // The proxy's resize is bicubic, as zscale's with b = 0, c = 0.6.
    const std::string reference =
        zscaled_rgb(dir / (std::string(c.id) + ".src"), 0.4, "", c.coding, c.size, "bicubic:param_a=0:param_b=0.6");
    EXPECT_GE(psnr(zscaled_rgb(proxy, 0.4, "", kBt709), reference), 40);
  }
}

// A flash and a beep at every half second past the second: 24 frames a second, 60 from 2 to 4 s,
// then 24 again, each frame at its own time (120 ticks a second).
void frame_rate_switch(const fs::path& source) {
  const fs::path picture = source.string() + ".v.mp4", sound = source.string() + ".a.m4a";
  ffmpeg({"-f", "lavfi", "-i",
          "color=c=black:s=320x240:r=120:d=6,drawbox=c=white:t=fill:enable='between(mod(t,1),0.5,0.52)',"
          "select='if(between(t,2,3.999),not(mod(n,2)),not(mod(n,5)))'",
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-fps_mode", "passthrough",
          "-video_track_timescale", "120", picture.string()});
  ffmpeg({"-f", "lavfi", "-i", "aevalsrc='if(between(mod(t,1),0.5,0.6),0.5*sin(2*PI*1000*t),0)':s=48000:d=6", "-c:a",
          "aac", sound.string()});
  ffmpeg({"-i", picture.string(), "-i", sound.string(), "-map", "0:v", "-map", "1:a", "-c", "copy", "-f", "mp4",
          source.string()});
}

// The proxy read back to back: its sound as long as the source's time line, each beep at its
// source time and a white frame with it.
TEST(SourceKindsPreview, AProxysPictureAndSoundStayOnTheSourcesTimeLine) {
  kb::test::TempDir dir;
  struct Case {
    const char* id;
    std::function<void(const fs::path&)> make;
    double length;
    std::vector<double> beeps;
  };
  const Case cases[] = {
      // At a fixed 24 fps the flashes of the 60 fps stretch were dropped, those after it 83 ms late.
      {"frame_rate_switch", frame_rate_switch, 6, {0.5, 1.5, 2.5, 3.5, 4.5, 5.5}},
      // Read back to back the sound was 0.5 s, then 10 s early; after dropouts 0.2 s more each.
      {"sound_half_a_second_late", flashes_and_beeps({0, 5, 0.5, 5, {}}), 5, {0.5, 1.5, 2.5, 3.5, 4.5}},
      {"sound_dropouts", flashes_and_beeps({0, 5, 0, 5, {{1.7, 1.9}, {2.7, 2.9}}}), 5, {0.5, 1.5, 2.5, 3.5, 4.5}},
      {"sound_ten_seconds_late", flashes_and_beeps({0, 12, 10, 12, {}}), 12, {10.5, 11.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path proxy = proxy_of(c.make, dir.path(), c.id);
    const Heard h = heard(proxy);
    EXPECT_NEAR(static_cast<double>(h.samples), c.length * 48000, 2048);
    ASSERT_EQ(h.beeps.size(), c.beeps.size()) << ::testing::PrintToString(h.beeps);
    const auto white = flashes(proxy);
    for (std::size_t k = 0; k < c.beeps.size(); ++k) {
      EXPECT_NEAR(h.beeps[k], c.beeps[k], 0.03) << k;
      const bool seen = std::ranges::any_of(white, [&](double t) { return std::abs(t - h.beeps[k]) <= 1.0 / 24; });
      EXPECT_TRUE(seen) << "beep at " << h.beeps[k] << ", white frames at " << ::testing::PrintToString(white);
    }
  }
}

// The frames the face-following sampling decodes while a vertical clip of the source is planned:
// the plan's FFmpeg hands them on and keeps a copy. 320x240 RGB each.
std::vector<std::string> sampled_frames(const std::function<void(const fs::path&)>& make, const fs::path& dir,
                                        const std::string& stem, double end) {
  const fs::path project = dir / stem;
  fs::create_directories(project);
  EXPECT_TRUE(kb::write_transcript_file(project / "transcript.json", kb::Transcript{"en", {}}));
  const fs::path source = dir / (stem + ".src");
  make(source);
  const fs::path copy = dir / (stem + ".rgb");
  const fs::path ffmpeg = dir / (stem + "-ffmpeg");
  kb::test::write_script(ffmpeg, "'" + kFfmpeg.string() + "' \"$@\" | tee '" + copy.string() + "'\n");
  kb::Clip clip;
  clip.id = stem;
  clip.title = "T";
  clip.end = end;
  const auto plan = kb::build_render_plan({ffmpeg, kFfprobe}, project, source, clip, kb::Aspect::vertical, std::nullopt,
                                          std::nullopt);
  EXPECT_TRUE(plan) << plan.error();
  const std::string bytes = kb::test::read_file(copy);
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + kb::faces::kFrameBytes <= bytes.size(); at += kb::faces::kFrameBytes) {
    frames.push_back(bytes.substr(at, kb::faces::kFrameBytes));
  }
  return frames;
}

// The pixels of a black-and-white picture that are neither: the double edges of two fields
// blended into one frame.
int between_black_and_white(const std::string& rgb) {
  int n = 0;
  for (unsigned char c : rgb) n += c > 40 && c < 200;
  return n;
}

TEST(SourceKindsSampling, AnInterlacedSourcesSamplesAreDeinterlaced) {
  kb::test::TempDir dir;
  const auto interlaced = sampled_frames(kind("interlaced"), dir.path(), "interlaced", 1);
  const auto progressive = sampled_frames(progressive_bar().make, dir.path(), "progressive", 1);
  ASSERT_EQ(interlaced.size(), 2u);
  ASSERT_EQ(progressive.size(), 2u);
  // Left as it is, the moving bar shows about 1,700 such pixels in each sample; the original 74.
  for (std::size_t k = 0; k < interlaced.size(); ++k) {
    EXPECT_LT(between_black_and_white(interlaced[k]), 2 * between_black_and_white(progressive[k]) + 50) << k;
  }
}

TEST(SourceKindsSampling, AnHdrSourcesSamplesAreToneMapped) {
  kb::test::TempDir dir;
  // The SDR scene lasts 2 s: samples 1 and 3 show its white and its mid-grey.
  const auto reference = sampled_frames(sdr_scene().make, dir.path(), "sdr", 2);
  ASSERT_EQ(reference.size(), 4u);
  for (const char* transfer : {"arib-std-b67", "smpte2084"}) {
    SCOPED_TRACE(transfer);
    const auto frames = sampled_frames(hdr_scene(transfer), dir.path(), transfer, 4);
    ASSERT_EQ(frames.size(), 8u);
    for (std::size_t k : {1, 3}) EXPECT_NEAR(mean(frames[k]), mean(reference[k]), 20) << k;
  }
}

}  // namespace
