#include "core/render/render_plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/transcript/transcript.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::test::TempDir;

struct Shape {
  int width = 1920;
  int height = 1080;
  const char* rate = "30/1";
  const char* duration = "10.0";
  bool audio = true;
};

// An ffprobe that reports the given shape for any file.
fs::path fake_ffprobe(const fs::path& dir, const Shape& s) {
  auto path = dir / fmt::format("ffprobe-{}x{}-{}", s.width, s.height, s.duration);
  std::string audio = s.audio ? R"(,{"codec_type":"audio","codec_name":"aac"})" : "";
  kb::test::write_script(
      path, fmt::format("cat <<'EOF'\n{{\"streams\":[{{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":{},"
                        "\"height\":{},\"avg_frame_rate\":\"{}\",\"r_frame_rate\":\"{}\"}}{}],"
                        "\"format\":{{\"duration\":\"{}\"}}}}\nEOF\n",
                        s.width, s.height, s.rate, s.rate, audio, s.duration));
  return path;
}

void seed_transcript(const fs::path& project, std::vector<kb::Word> words = {}) {
  fs::create_directories(project);
  ASSERT_TRUE(kb::write_transcript_file(project / "transcript.json", kb::Transcript{"en", std::move(words)}));
}

kb::Clip clip(double start, double end, std::string id = "c1") {
  kb::Clip c;
  c.id = std::move(id);
  c.start = start;
  c.end = end;
  c.title = "T";
  return c;
}

struct Fixture {
  TempDir dir;
  fs::path project = dir / "projects" / "p1";
  fs::path source = dir / "source.mp4";  // only fake probes read it, unless made
  Fixture() { kb::test::write_file(source, ""); }
  kb::FfmpegTools tools(const Shape& s) { return {"/usr/bin/ffmpeg", fake_ffprobe(dir.path(), s)}; }
};

TEST(RenderPlan, FailuresInTheirOrder) {
  Fixture f;
  auto real = kb::FfmpegTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  auto missing = f.dir / "missing.mp4";
  EXPECT_EQ(
      kb::build_render_plan(real, f.project, missing, clip(0, 5), kb::Aspect::vertical, std::nullopt, std::nullopt)
          .error(),
      "project has no transcript; analyze it first");
  seed_transcript(f.project);
  EXPECT_EQ(
      kb::build_render_plan(real, f.project, missing, clip(0, 5), kb::Aspect::vertical, std::nullopt, std::nullopt)
          .error(),
      "input file not found: " + missing.string());
  struct Case {
    Shape shape;
    kb::Clip clip;
    std::optional<std::string> style;
    const char* error;
  };
  const Case cases[] = {
      {{.width = 0}, clip(0, 0.1), "nope", "unknown caption style nope"},
      {{.width = 0}, clip(0, 0.1), "bold-pop", "invalid argument: source has no frame size"},
      {{}, clip(2, 2.4), std::nullopt, "invalid argument: clip c1 is too short"},
      {{}, clip(3, 3), std::nullopt, "invalid argument: clip c1 is too short"},
      {{}, clip(9.7, 12), std::nullopt, "invalid argument: clip c1 is too short"},
      {{}, clip(10, 20), std::nullopt, "invalid argument: clip c1 is too short"},
      {{}, clip(15, 20), std::nullopt, "invalid argument: clip c1 is too short"},
  };
  for (const auto& c : cases) {
    auto plan = kb::build_render_plan(f.tools(c.shape), f.project, f.source, c.clip, kb::Aspect::vertical, c.style,
                                      std::nullopt);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error(), c.error);
  }
  // None of them got as far as reframing.
  EXPECT_FALSE(fs::exists(f.project / "reframe"));
}

TEST(RenderPlan, RangeFrameRateAudioAndCrop) {
  Fixture f;
  seed_transcript(f.project);
  struct Case {
    Shape shape;
    kb::Aspect aspect;
    kb::Clip clip;
    double start, end, fps;
    std::uint32_t crop_w, crop_h, out_w, out_h;
  };
  const Case cases[] = {
      {{.width = 1080, .height = 1920}, kb::Aspect::vertical, clip(-2, 3), 0, 3, 30, 1080, 1920, 1080, 1920},
      {{.width = 1080, .height = 1920, .rate = "60000/1001"},
       kb::Aspect::vertical,
       clip(8, 14),
       8,
       10,
       60000.0 / 1001,
       1080,
       1920,
       1080,
       1920},
      {{.width = 1080, .height = 1080, .rate = "120/1", .duration = "0"},
       kb::Aspect::square,
       clip(8, 14),
       8,
       14,
       60,
       1080,
       1080,
       1080,
       1080},
      {{.width = 1920, .height = 1080, .rate = "0/0"},
       kb::Aspect::landscape,
       clip(1, 2),
       1,
       2,
       30,
       1920,
       1080,
       1920,
       1080},
  };
  for (const auto& c : cases) {
    auto plan = kb::build_render_plan(f.tools(c.shape), f.project, f.source, c.clip, c.aspect, std::nullopt, "Ignored");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->start, c.start);
    EXPECT_EQ(plan->end, c.end);
    EXPECT_EQ(plan->fps, c.fps);
    EXPECT_EQ(plan->crop.width, c.crop_w);
    EXPECT_EQ(plan->crop.height, c.crop_h);
    EXPECT_EQ(plan->output_width, c.out_w);
    EXPECT_EQ(plan->output_height, c.out_h);
    EXPECT_EQ(plan->crop.keyframes, (std::vector<kb::CropKeyframe>{{0, 0.5, 0.5}}));
    EXPECT_FALSE(plan->captions);
    EXPECT_TRUE(plan->audio.enabled);
  }
  // A shape that fills the output needs no reframing and leaves no file.
  EXPECT_FALSE(fs::exists(f.project / "reframe"));

  auto silent = kb::build_render_plan(f.tools({.width = 1080, .height = 1920, .audio = false}), f.project, f.source,
                                      clip(0, 2), kb::Aspect::vertical, std::nullopt, std::nullopt);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->audio.enabled);
  EXPECT_TRUE(silent->audio.loudnorm);
  EXPECT_EQ(silent->audio.target_lufs, -14.0);
  EXPECT_EQ(kb::json::dump_compact(kb::write_render_plan(*silent)).value(),
            R"({"version":1,"clip_id":"c1","source":")" + f.source.string() +
                R"(","source_width":1080,"source_height":1920,"start":0.0,"end":2.0,"aspect":"vertical",)"
                R"("output_width":1080,"output_height":1920,"fps":30.0,"crop":{"width":1080,"height":1920,)"
                R"("keyframes":[{"t":0.0,"cx":0.5,"cy":0.5}]},"captions":null,)"
                R"("audio":{"enabled":false,"loudnorm":true,"target_lufs":-14.0}})");
}

TEST(RenderPlan, CaptionStyleFontAndLines) {
  Fixture f;
  seed_transcript(f.project, {{0.5, 0.9, " Hello ", {}}, {1.0, 1.4, "world.", {}}, {5.0, 5.5, "later", {}}});
  auto tools = f.tools({.width = 1080, .height = 1920});
  auto plan = [&](std::optional<std::string> font, kb::Clip c = clip(0, 3)) {
    auto p = kb::build_render_plan(tools, f.project, f.source, c, kb::Aspect::vertical, "neon", font);
    EXPECT_TRUE(p) << p.error();
    return *p;
  };
  EXPECT_EQ(plan("  Comic Neue \t").captions->style.font, "Comic Neue");
  EXPECT_EQ(plan("   ").captions->style.font, "Arial");
  auto p = plan(std::nullopt);
  EXPECT_EQ(p.captions->style.id, "neon");
  ASSERT_EQ(p.captions->lines.size(), 1u);
  EXPECT_EQ(p.captions->lines[0].words[0].text, "Hello");
  EXPECT_EQ(p.captions->lines[0].start, 0.5);
  EXPECT_EQ(p.captions->lines[0].end, 1.4 + 0.4);
  EXPECT_TRUE(plan(std::nullopt, clip(2, 4)).captions->lines.empty());
}

TEST(RenderPlan, ReframeKeyframesAreCachedPerRange) {
  Fixture f;
  seed_transcript(f.project);
  kb::test::make_video(f.source, {.width = 320, .height = 180, .seconds = 2.0, .audio = false});
  auto tools = f.tools({.width = 1920, .height = 1080, .duration = "2.0"});
  auto plan = [&](kb::Clip c) {
    auto p = kb::build_render_plan(tools, f.project, f.source, c, kb::Aspect::vertical, std::nullopt, std::nullopt);
    EXPECT_TRUE(p) << p.error();
    return *p;
  };
  const fs::path cache = f.project / "reframe" / "0.30-2.50-vertical.json";
  EXPECT_EQ(kb::keyframes_file_name(12.3, 47.05, kb::Aspect::vertical), "12.30-47.05-vertical.json");

  // First plan: computed (no face in the test picture: centred) and stored under the
  // unclamped range.
  auto first = plan(clip(0.3, 2.5));
  EXPECT_EQ(first.crop.width, 606u);
  EXPECT_EQ(first.crop.height, 1080u);
  EXPECT_EQ(first.end, 2.0);
  ASSERT_TRUE(fs::is_regular_file(cache));
  auto stored = kb::read_keyframes_file(cache);
  ASSERT_TRUE(stored);
  EXPECT_EQ(first.crop.keyframes, *stored);

  struct Case {
    const char* content;
    std::vector<kb::CropKeyframe> keyframes;
    bool kept;  // false: recomputed and rewritten
  };
  const Case cases[] = {
      {R"([[1.5, 0.2, 0.5], {"t": 0, "cx": 1, "cy": 0, "extra": true}, [1.5, 0.9, 0.5]])",
       {{0, 1, 0}, {1.5, 0.2, 0.5}, {1.5, 0.9, 0.5}},
       true},
      {"[]", {{0, 0.5, 0.5}}, true},
      {R"([[0, null, 0.5]])", *stored, false},
      {R"([{"t": 0, "cx": 0.5}])", *stored, false},
      {R"([[0, 0.5, 0.5, 1]])", *stored, false},
      {"[] x", *stored, false},
  };
  for (const auto& c : cases) {
    kb::test::write_file(cache, c.content);
    auto p = plan(clip(0.3, 2.5));
    EXPECT_EQ(p.crop.keyframes, c.keyframes) << c.content;
    auto after = kb::test::read_file(cache);
    if (c.kept) {
      EXPECT_EQ(after, c.content);
    } else {
      EXPECT_EQ(kb::read_keyframes_file(cache), *stored) << c.content;
    }
  }

  // The file is pretty JSON without a final line feed; an empty list is "[]".
  const fs::path other = f.dir / "k.json";
  ASSERT_TRUE(kb::write_keyframes_file(other, {{0, 0.5, 0.25}}));
  EXPECT_EQ(kb::test::read_file(other), "[\n  {\n    \"t\": 0.0,\n    \"cx\": 0.5,\n    \"cy\": 0.25\n  }\n]");
  ASSERT_TRUE(kb::write_keyframes_file(other, {}));
  EXPECT_EQ(kb::test::read_file(other), "[]");
  EXPECT_FALSE(fs::exists(f.dir / "k.json.tmp"));
}

}  // namespace
