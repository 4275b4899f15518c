#include "core/faces/reframe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/faces_fixture.hpp"
#include "support/support.hpp"

namespace {

using kb::faces::AspectRatio;
using kb::faces::CropKeyframe;
using kb::faces::CropPoint;
using kb::faces::CropTarget;
using kb::faces::FaceBox;
using kb::faces::FaceSample;

constexpr AspectRatio kVertical{9, 16};
constexpr AspectRatio kSquare{1, 1};
constexpr AspectRatio kLandscape{16, 9};

TEST(CropBox, LargestEvenBoxOfTheRatio) {
  struct Case {
    std::uint32_t w, h;
    AspectRatio ratio;
    kb::faces::CropSize want;
  };
  // Sizes round down to even numbers: 1080 * 9 / 16 = 607.5 becomes 606, and 719 becomes 718. The
  // 1x1 source shows the lower limit of 2, where the box is larger than the source.
  const std::vector<Case> cases = {
      {1920, 1080, kVertical, {606, 1080}}, {1080, 1920, kLandscape, {1080, 606}},
      {1920, 1080, kSquare, {1080, 1080}},  {1920, 1080, kLandscape, {1920, 1080}},
      {1279, 719, kSquare, {718, 718}},     {1, 1, kVertical, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(kb::faces::crop_box(c.w, c.h, c.ratio), c.want);
  }
}

TEST(CropKeyframe, JsonShape) {
  const auto text = kb::json::dump_compact(kb::json::write(CropKeyframe{0.96, 0.2, 0.5}));
  ASSERT_TRUE(text);
  // Compares the exact text, so key names, key order and number formatting are all part of the
  // contract.
  EXPECT_EQ(*text, R"({"t":0.96,"cx":0.2,"cy":0.5})");
  auto back = kb::json::read_text<CropKeyframe>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (CropKeyframe{0.96, 0.2, 0.5}));
}

// Targets at 0, 0.5, 1.0 ... s; a none entry is a sample without a face.
std::vector<CropTarget> targets(const std::vector<std::optional<CropPoint>>& points) {
  std::vector<CropTarget> out;
  // The time comes from the index, so an empty entry still takes up its half second and later
  // targets keep their times.
  for (std::size_t k = 0; k < points.size(); ++k) out.push_back({double(k) / 2.0, points[k]});
  return out;
}

std::optional<CropPoint> at(double x, double y = 0.5) { return CropPoint{x, y}; }

TEST(CameraPath, Cases) {
  struct Case {
    const char* name;
    std::vector<std::optional<CropPoint>> points;
    std::vector<CropKeyframe> want;
  };
  // A move of up to 0.04 is ignored, and one of up to 0.18 covers 60% of the distance, so 0.5
  // towards 0.6 gives 0.56. A farther one only becomes pending, and a cut needs the next face to
  // be less than 0.08 from that pending position. The jitter case also shows that distance is not
  // measured in a straight line: offsets of 0.03 on both axes are 0.042 apart diagonally, yet the
  // camera stays put.
  const std::vector<Case> cases = {
      {"no samples", {}, {{0, 0.5, 0.5}}},
      {"no face anywhere", {std::nullopt, std::nullopt}, {{0, 0.5, 0.5}}},
      {"a face first seen later is where the clip starts", {std::nullopt, std::nullopt, at(0.3, 0.6)}, {{0, 0.3, 0.6}}},
      {"jitter inside the dead zone", {at(0.5), at(0.53, 0.47), at(0.47, 0.52), at(0.5)}, {{0, 0.5, 0.5}}},
      {"a move of exactly 0.04 stays put", {at(0.0), at(0.04)}, {{0, 0.0, 0.5}}},
      {"a move of 0.1 eases by 0.06", {at(0.5), at(0.6)}, {{0, 0.5, 0.5}, {0.5, 0.5 + 0.6 * (0.6 - 0.5), 0.5}}},
      {"a move of exactly 0.18 is eased", {at(0.0), at(0.18)}, {{0, 0.0, 0.5}, {0.5, 0.6 * 0.18, 0.5}}},
      {"a cut lands on the second far sample",
       {at(0.2), at(0.8), at(0.82)},
       {{0, 0.2, 0.5}, {0.96, 0.2, 0.5}, {1.0, 0.82, 0.5}}},
      {"one far sample then a near one: no cut, the near one eases",
       {at(0.2), at(0.8), at(0.3)},
       {{0, 0.2, 0.5}, {1.0, 0.2 + 0.6 * (0.3 - 0.2), 0.5}}},
      {"a faceless sample does not break a pending cut",
       {at(0.2), at(0.8), std::nullopt, at(0.85)},
       {{0, 0.2, 0.5}, {1.46, 0.2, 0.5}, {1.5, 0.85, 0.5}}},
      {"far samples that disagree re-open the cut at the later one",
       {at(0.5), at(0.1), at(0.9), at(0.92)},
       {{0, 0.5, 0.5}, {1.46, 0.5, 0.5}, {1.5, 0.92, 0.5}}},
      {"exactly 0.08 from the pending position does not confirm",
       {at(0.5), at(0.1), at(0.02), at(0.05)},
       {{0, 0.5, 0.5}, {1.46, 0.5, 0.5}, {1.5, 0.05, 0.5}}},
      {"a vertical far move cuts too",
       {at(0.5, 0.2), at(0.5, 0.7), at(0.5, 0.72)},
       {{0, 0.5, 0.2}, {0.96, 0.5, 0.2}, {1.0, 0.5, 0.72}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison of doubles. The eased values in the table are therefore written as
    // expressions such as 0.5 + 0.6 * (0.6 - 0.5), not as rounded decimals. A cut appears as two
    // keyframes, the old position 0.04 s before the sample and the new one at it, which keeps
    // interpolation from sliding across the gap.
    EXPECT_EQ(kb::faces::camera_path(targets(c.points)), c.want);
  }
}

TEST(CameraPath, CutAtTheFirstSampleStartsAtZero) {
  // A cut confirmed at t = 0.02 puts its first keyframe at max(t - 0.04, 0).
  const std::vector<CropTarget> in = {
      {0.0, CropPoint{0.2, 0.5}}, {0.01, CropPoint{0.8, 0.5}}, {0.02, CropPoint{0.8, 0.5}}};
  // 0.02 - 0.04 is negative, so the hold keyframe is clamped to 0 and repeats the opening one.
  // Keyframe times can therefore be equal, not strictly rising.
  const std::vector<CropKeyframe> want = {{0, 0.2, 0.5}, {0, 0.2, 0.5}, {0.02, 0.8, 0.5}};
  EXPECT_EQ(kb::faces::camera_path(in), want);
}

FaceBox face(double cx, double cy, double w, double h, float score = 0.9f) { return {cx, cy, w, h, score}; }

TEST(SubjectTargets, FullHeightCropHasNoVerticalFreedom) {
  // Vertical output of a 1920x1080 source: box 606x1080, f = 1.
  const double f = 1080.0 / 1080.0;
  // The crop is as tall as the source, so it cannot move vertically: faces at 0.2 and 0.8 both
  // give y = 0.5, while x follows the face.
  const auto got = kb::faces::subject_targets({{0, {face(0.3, 0.2, 0.1, 0.1)}}, {0.5, {face(0.7, 0.8, 0.1, 0.1)}}}, f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].position, (CropPoint{0.3, 0.5}));
  EXPECT_EQ(got[1].position, (CropPoint{0.7, 0.5}));
}

TEST(SubjectTargets, HeadroomBelowTheFaceCentre) {
  // Landscape output of a 1080x1920 source: box 1080x606, targets 0.0316 below the faces.
  const double f = 606.0 / 1920.0;
  const auto got = kb::faces::subject_targets({{0, {face(0.4, 0.3, 0.2, 0.1)}}}, f);
  ASSERT_TRUE(got[0].position);
  EXPECT_EQ(got[0].position->x, 0.4);
  // The crop centre goes below the face so that the face sits at 0.4 of the crop's height. The
  // offset is scaled by f because positions are fractions of the source: 0.315625 * 0.1 = 0.0316.
  EXPECT_EQ(got[0].position->y, 0.3 + f * (0.5 - 0.4));
  EXPECT_NEAR(got[0].position->y - 0.3, 0.0316, 0.0001);
}

TEST(SubjectTargets, WhomToFollow) {
  struct Case {
    const char* name;
    double f;
    std::vector<FaceSample> samples;
    std::vector<std::optional<CropPoint>> want;
  };
  const double f = 0.5;
  // The downward shift for f = 0.5 is 0.05, so a face at y 0.4 gives a target at 0.45.
  const double hd = f * (0.5 - 0.4);
  // Only faces with at least half the largest area compete. In the "even if smaller" case 0.04
  // against 0.0625 qualifies and wins by distance; in the "under half" case 0.04 against 0.09 does
  // not, although it is exactly where the last face was. Ties go opposite ways: the later face
  // wins on equal area, the earlier on equal distance. In the full-height case 0.0225 against 0.04
  // still qualifies, so the reference position decides.
  const std::vector<Case> cases = {
      {"equal areas, no reference: the later one",
       1.0,
       {{0, {face(0.2, 0.5, 0.2, 0.2), face(0.8, 0.5, 0.2, 0.2)}}},
       {CropPoint{0.8, 0.5}}},
      {"no reference: the largest",
       1.0,
       {{0, {face(0.2, 0.5, 0.3, 0.3), face(0.8, 0.5, 0.25, 0.25)}}},
       {CropPoint{0.2, 0.5}}},
      {"with a reference: the nearest, even if smaller",
       f,
       {{0, {face(0.2, 0.4, 0.2, 0.2)}}, {0.5, {face(0.8, 0.4, 0.25, 0.25), face(0.25, 0.4, 0.2, 0.2)}}},
       {CropPoint{0.2, 0.4 + hd}, CropPoint{0.25, 0.4 + hd}}},
      {"a face under half the largest area is never followed",
       f,
       {{0, {face(0.2, 0.4, 0.2, 0.2)}}, {0.5, {face(0.8, 0.4, 0.3, 0.3), face(0.2, 0.4, 0.2, 0.2)}}},
       {CropPoint{0.2, 0.4 + hd}, CropPoint{0.8, 0.4 + hd}}},
      {"equal distances to the reference: the earlier",
       f,
       {{0, {face(0.5, 0.4, 0.2, 0.2)}}, {0.5, {face(0.75, 0.4, 0.2, 0.2), face(0.25, 0.4, 0.2, 0.2)}}},
       {CropPoint{0.5, 0.4 + hd}, CropPoint{0.75, 0.4 + hd}}},
      {"a faceless sample keeps the reference",
       f,
       {{0, {face(0.2, 0.4, 0.2, 0.2)}}, {0.5, {}}, {1.0, {face(0.3, 0.4, 0.2, 0.2), face(0.8, 0.4, 0.2, 0.2)}}},
       {CropPoint{0.2, 0.4 + hd}, std::nullopt, CropPoint{0.3, 0.4 + hd}}},
      {"full height: the reference sits at 0.4001, not at the face",
       1.0,
       // Both are 0.3 from x = 0.5; the smaller one at y 0.4 is nearer to 0.4001 than the one at 0.9.
       {{0, {face(0.5, 0.9, 0.2, 0.2)}}, {0.5, {face(0.8, 0.9, 0.2, 0.2), face(0.2, 0.4, 0.15, 0.15)}}},
       {CropPoint{0.5, 0.5}, CropPoint{0.2, 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = kb::faces::subject_targets(c.samples, c.f);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Each sample yields one target with its own time, including samples without a face, so the
      // two lists can be walked by the same index.
      EXPECT_EQ(got[i].t, c.samples[i].t);
      EXPECT_EQ(got[i].position, c.want[i]) << i;
    }
  }
}

// Through FFmpeg and the stored model.

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
using kb::test::kPortrait;
// The fallback path: a single keyframe at time 0 that holds the crop in the middle for the whole
// clip.
const std::vector<CropKeyframe> kCentred = {{0, 0.5, 0.5}};

// A failed ASSERT here returns from this helper only. The calling test carries on and fails again
// when it uses the clip.
void make_video(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kFfmpeg, "-hide_banner", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = kb::test::run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(CropKeyframes, FollowAFaceAcrossTheFrame) {
  kb::test::TempDir dir;
  const auto video = dir / "slide.mp4";
  // The portrait, 480 px wide, slides from x = 100 to x = 1300 over 4 s on a grey 1080p frame.
  make_video({"-f", "lavfi", "-i", "color=c=0x606060:s=1920x1080:r=10:d=4", "-loop", "1", "-framerate", "10", "-i",
              kPortrait, "-filter_complex", "[1:v]scale=480:-2[p];[0:v][p]overlay=x='100+300*t':y=250:shortest=1",
              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video.string()});

  // Samples are 0.5 s apart, so the face moves 150 px, or 0.078 of the width, between them. That
  // is beyond the dead zone, and with the easing lag added it stays under the 0.18 that would
  // start a cut, so the path should consist of eased steps.
  auto got = kb::faces::compute_crop_keyframes(kFfmpeg, kb::test::test_face_detector(), video, 0.0, 4.0, 1920, 1080,
                                               kVertical);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_GE(got->size(), 3u);
  // The face's centre sits at about 0.53 of the portrait's width; a sample shows the source a
  // little after its own time, so the face is a little further on.
  auto face_x = [](double t) { return (100 + 300 * t + 0.53 * 480) / 1920; };
  EXPECT_NEAR(got->front().cx, face_x(0), 0.05);
  // The face only moves right, so the crop must never step back, and no two keyframes may share a
  // time.
  for (std::size_t i = 1; i < got->size(); ++i) {
    EXPECT_GT((*got)[i].t, (*got)[i - 1].t);
    EXPECT_GE((*got)[i].cx, (*got)[i - 1].cx);
  }
  // The 606x1080 crop uses the full height, so y is exactly 0.5 although the face is not at
  // mid-height.
  for (const auto& k : *got) EXPECT_EQ(k.cy, 0.5);
  // Easing trails a moving face a little; the last sample is at 3.5 s.
  EXPECT_NEAR(got->back().cx, face_x(3.5), 0.08);
  // The face travels 1050 / 1920 = 0.547 by the last sample. Less the lag, about 0.49 remains, so
  // a crop that merely drifts would fail.
  EXPECT_GT(got->back().cx - got->front().cx, 0.4);
}

TEST(CropKeyframes, NoFaceGivesTheCentredCrop) {
  kb::test::TempDir dir;
  const auto video = dir / "noface.mp4";
  make_video({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=10:d=2", "-c:v", "libx264", "-preset", "ultrafast",
              "-pix_fmt", "yuv420p", video.string()});
  auto got =
      kb::faces::compute_crop_keyframes(kFfmpeg, kb::test::test_face_detector(), video, 0.0, 2.0, 1280, 720, kSquare);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, kCentred);
}

TEST(CropKeyframes, UnreadableSourceGivesTheCentredCrop) {
  kb::test::TempDir dir;
  kb::test::write_file(dir / "broken.mp4", "not a video");
  // One source exists but cannot be decoded, the other was never created. Both make ffmpeg itself
  // fail after it has started, and that must give a usable crop instead of an error.
  for (const auto& source : {dir / "broken.mp4", dir / "missing.mp4"}) {
    auto got = kb::faces::compute_crop_keyframes(kFfmpeg, kb::test::test_face_detector(), source, 0.0, 2.0, 1920, 1080,
                                                 kVertical);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, kCentred);
  }
}

TEST(CropKeyframes, ZeroDurationIsRefusedBeforeFfmpegStarts) {
  kb::test::TempDir dir;
  // A missing FFmpeg would be an Io error: the refusal comes first.
  const auto missing_ffmpeg = dir / "no-ffmpeg";
  // At the three decimals used for ffmpeg's times, 0.0004 and -0.0004 both come to zero, so they
  // are refused just like 0.0.
  for (double duration : {0.0, 0.0004, -0.0004}) {
    auto got = kb::faces::compute_crop_keyframes(missing_ffmpeg, kb::test::test_face_detector(), dir / "a.mp4", 1.0,
                                                 duration, 1920, 1080, kVertical);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, kb::CoreError::Kind::Invalid) << duration;
  }
}

TEST(CropKeyframes, MissingFfmpegIsAnIoError) {
  kb::test::TempDir dir;
  auto got = kb::faces::compute_crop_keyframes(dir / "no-ffmpeg", kb::test::test_face_detector(), dir / "a.mp4", 0.0,
                                               2.0, 1920, 1080, kVertical);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, kb::CoreError::Kind::Io);
  // Error 2 is "no such file or directory" on Linux. The system's reason has to survive into the
  // displayed message, unlike a failure on the source, which is absorbed.
  EXPECT_NE(got.error().display().find("(os error 2)"), std::string::npos) << got.error().display();
}

TEST(CropKeyframes, SamplesAtTwoFramesPerSecondWithTheExactArguments) {
  kb::test::TempDir dir;
  // A fake FFmpeg records its arguments and writes three whole frames and half of a fourth.
  const auto fake = dir / "ffmpeg";
  const auto args_file = dir / "args.txt";
  // A frame is 320 * 240 * 3 = 230400 bytes, so 806400 is three and a half. The zero bytes are
  // black frames without a face. The partial frame, the text on stderr and the exit status of 3
  // must not turn the result into an error.
  kb::test::write_file(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() +
                                 "'\nhead -c 806400 /dev/zero\necho noise >&2\nexit 3\n");
  // Without the execute permission the script could not be started, and the call would fail before
  // recording anything.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const auto source = dir / "-clip.mp4";
  auto got = kb::faces::compute_crop_keyframes(fake, kb::test::test_face_detector(), source, 12.3456, 7.0, 1920, 1080,
                                               kVertical);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, kCentred);
  // One argument per line, in order. The start 12.3456 is rounded to milliseconds as 12.346, and
  // "-ss" stands before "-i", so ffmpeg seeks in the input instead of decoding and discarding the
  // lead-in.
  const std::string want = "-hide_banner\n-v\nerror\n-ss\n12.346\n-t\n7.000\n-i\n" + source.string() +
                           "\n-an\n-vf\nfps=2,scale=320:240:flags=bilinear\n-f\nrawvideo\n-pix_fmt\nrgb24\n-\n";
  EXPECT_EQ(kb::test::read_file(args_file), want);

  // A portrait frame keeps its shape inside the detector's input, padded at the sides.
  got = kb::faces::compute_crop_keyframes(fake, kb::test::test_face_detector(), source, 12.3456, 7.0, 1080, 1920,
                                          kSquare);
  ASSERT_TRUE(got) << got.error().display();
  // 1080x1920 scaled to a height of 240 is 135 wide. The remaining 185 columns are split by a left
  // pad of 92, rounded down from 92.5.
  const std::string portrait = "fps=2,scale=135:240:flags=bilinear,pad=320:240:92:0";
  // The script truncates its argument list on each run, so only the second call is seen here. The
  // newlines around the filter make it match as a whole argument.
  EXPECT_NE(kb::test::read_file(args_file).find("\n-vf\n" + portrait + "\n-f\n"), std::string::npos);
}

}  // namespace
