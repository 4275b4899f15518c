/*
 * Checks how loudness is read from the JSON report that FFmpeg's loudnorm filter prints, and how
 * the gain towards a target loudness is searched. The report and search tests run no process: the
 * search gets a callback that plays back listed measurements and records the filter it was asked
 * to measure through. The tests at the end measure generated files with the real ffmpeg, by way of
 * a LoudnessContext.
 */
#include "core/media/loudness.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

using kb::json::Json;

TEST(Loudness, ReportValues) {
  // A value counts only as a string that holds a finite number, with spaces around it allowed: the
  // bare -3 is refused, and 1e400 overflows a double.
  auto report = kb::json::parse(R"({"a":" -23.5 ","b":"-inf","c":-3,"d":"x","e":"1e400","f":"12"})").value();
  EXPECT_EQ(kb::loudnorm_value(report, "a"), -23.5);
  EXPECT_EQ(kb::loudnorm_value(report, "f"), 12.0);
  for (const char* key : {"b", "c", "d", "e", "missing"}) EXPECT_FALSE(kb::loudnorm_value(report, key)) << key;

  const std::string full = R"({ "input_i" : "-27.61", "input_tp" : "-4.47", "input_lra" : "0.00",
      "input_thresh" : "-37.61", "output_i" : "-14.0", "target_offset" : "0.25" })";
  // Only the last "{" counts; braces of other log lines come before it.
  auto parsed = kb::parse_loudness_report("[Parsed_loudnorm_0 @ 0x1] {junk}\n" + full + "\ntrailing");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->input_i, -27.61);
  EXPECT_EQ(parsed->input_thresh, -37.61);
  EXPECT_EQ(parsed->target_offset, 0.25);
  // Without target_offset the measurement still counts.
  auto no_offset =
      kb::parse_loudness_report(R"({"input_i":"-20","input_tp":"-1","input_lra":"2","input_thresh":"-30"})");
  ASSERT_TRUE(no_offset);
  EXPECT_EQ(no_offset->target_offset, 0.0);
  // Silence reports -inf, an incomplete report, no braces at all: nothing.
  EXPECT_FALSE(
      kb::parse_loudness_report(R"({"input_i":"-inf","input_tp":"-inf","input_lra":"0","input_thresh":"-70"})"));
  EXPECT_FALSE(kb::parse_loudness_report(R"({"input_i":"-20","input_tp":"-1","input_lra":"2"})"));
  EXPECT_FALSE(kb::parse_loudness_report("no report"));
  // A report cut off before its closing brace gives nothing.
  EXPECT_FALSE(kb::parse_loudness_report("{ \"input_i\" : \"-20\""));
}

TEST(Loudness, GainSearch) {
  EXPECT_EQ(kb::gain_filter(16),
            "volume=16.00dB,aresample=192000,alimiter=limit=0.708:attack=5:release=50:level=0:"
            "latency=1,aresample=48000");
  EXPECT_EQ(kb::gain_filter(-3.456),
            "volume=-3.46dB,aresample=192000,alimiter=limit=0.708:attack=5:release=50:level=0:"
            "latency=1,aresample=48000");

  struct Case {
    const char* name;
    std::vector<std::optional<double>> measured;  // answers in order
    std::optional<double> gain;
    std::size_t runs;
  };
  // The first gain is the target less the measured loudness: -14 - (-30) = 16. Each check then
  // adds what is still lacking: -15 makes it 17 and -14.5 makes that 17.5, while -14.2 is near
  // enough to stop. The third run is the last, so its correction goes unchecked, as in 16, 17, 18.
  // The cap holds for the first gain and the corrections: -45 asks for 31 and gets 20.
  const Case cases[] = {
      {"unmeasurable", {std::nullopt}, std::nullopt, 1},
      {"near silence is left alone", {-60.0}, 0.0, 1},
      {"first check close enough", {-30.0, -14.2}, 16.0, 2},
      {"capped at +20", {-45.0, -20.0}, 20.0, 3},
      {"check fails: keep the candidate", {-30.0, std::nullopt}, 16.0, 2},
      {"two corrections", {-30.0, -15.0, -14.5}, 17.5, 3},
      {"third value computed without measuring", {-30.0, -15.0, -15.0}, 18.0, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<std::string>> prefixes;
    auto gain = kb::search_loudness_gain(
        [&](const std::optional<std::string>& prefix) {
          prefixes.push_back(prefix);
          // Answers go by run number, and a run past the end of the list counts as unmeasurable.
          // The capped case makes such a third run and keeps its 20.
          return prefixes.size() <= c.measured.size() ? c.measured[prefixes.size() - 1] : std::nullopt;
        },
        -14.0);
    EXPECT_EQ(gain, c.gain) << c.name;
    EXPECT_EQ(prefixes.size(), c.runs) << c.name;
    // The first run measures the source as it is, with no filter.
    EXPECT_FALSE(prefixes[0]) << c.name;
    if (prefixes.size() > 1 && std::string(c.name) == "first check close enough") {
      EXPECT_EQ(*prefixes[1], kb::gain_filter(16.0));
    }
  }
}

TEST(Loudness, MeasuresARealTone) {
  kb::test::TempDir dir;
  auto source = dir / "tone.mp4";
  kb::test::make_video(source, {.width = 64, .height = 64, .seconds = 2.0, .audio = true});
  kb::LoudnessContext context{kb::test::real_ffmpeg_dir() / "ffmpeg", source, 0.2, 1.5, -14.0};
  auto report = kb::measure_loudness(context);
  ASSERT_TRUE(report);
  EXPECT_LT(report->input_i, -10);
  EXPECT_GT(report->input_i, -30);
  auto gain = kb::compute_loudness_gain(context);
  ASSERT_TRUE(gain);
  // Corrections may move the gain away from the plain distance to the target, so 1 dB of
  // difference is accepted.
  EXPECT_NEAR(*gain, -14.0 - report->input_i, 1.0);

  // A source without sound cannot be measured: nothing, and the caller falls back.
  auto silent = dir / "silent.mp4";
  kb::test::make_video(silent, {.width = 64, .height = 64, .seconds = 1.0, .audio = false});
  EXPECT_FALSE(kb::measure_loudness({context.ffmpeg, silent, 0, 1, -14}));
}

// A seek lands on the picture's first key frame: a stretch that begins before the picture is
// read from the top, or the sound before the picture goes unmeasured.
TEST(Loudness, MeasuresTheSoundBeforeALatePicture) {
  kb::test::TempDir dir;
  auto source = dir / "late.mp4";
  kb::test::make_marked_video(source, {3, 6, 0, 3, {}});  // sound only before the picture
  kb::LoudnessContext context{kb::test::real_ffmpeg_dir() / "ffmpeg", source, 1, 3, -14.0};
  context.before_picture = true;
  auto report = kb::measure_loudness(context);
  ASSERT_TRUE(report);
  // The file has no sound after the picture starts, so a level above -30 can only come from the
  // part before it.
  EXPECT_GT(report->input_i, -30);
}

}  // namespace
