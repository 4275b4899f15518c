/*
 * Checks face detection in stages, from plain numbers up to the real model. Hand-written scores
 * and corners go through candidate filtering, and hand-written boxes through overlap suppression,
 * so both are pinned without running a model. The later tests have ffmpeg produce raw RGB frames,
 * or fill a buffer with grey, and pass them to the detector. Those results are held to tolerances,
 * except where two runs on the same frame must agree exactly.
 */
#include "core/faces/detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/faces_fixture.hpp"
#include "support/support.hpp"

namespace {

using kb::faces::FaceBox;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Prior {
  float score;
  float x1, y1, x2, y2;
};

// Flattens the priors into the two parallel arrays the filter takes: two scores per prior, with
// the face score second, and four corner values per prior. Both arrays must stay in prior order,
// since position alone ties a score to its box.
std::vector<FaceBox> candidates_of(const std::vector<Prior>& priors) {
  std::vector<float> scores, boxes;
  for (const Prior& p : priors) {
    scores.insert(scores.end(), {1.0f - p.score, p.score});
    boxes.insert(boxes.end(), {p.x1, p.y1, p.x2, p.y2});
  }
  return kb::faces::filter_face_candidates(scores, boxes, priors.size());
}

TEST(FaceCandidates, ThresholdAndBoxDecoding) {
  // The largest float under 0.7f, so the first two rows differ by a single step and pin the
  // comparison as "at least 0.7" in float precision.
  const float below = std::nextafter(0.7f, 0.0f);
  const auto got = candidates_of({
      {0.7f, 0.2f, 0.2f, 0.4f, 0.6f},   // exactly the threshold: kept
      {below, 0.2f, 0.2f, 0.4f, 0.6f},  // one step below: not a candidate
      {kNaN, 0.2f, 0.2f, 0.4f, 0.6f},   // a NaN score never passes
      {0.9f, -0.3f, 0.8f, 0.1f, 1.6f},  // partly outside: centre clamped, size kept
      {0.8f, 0.6f, 0.5f, 0.4f, 0.5f},   // inverted / flat corners: sizes 0
      {0.75f, kNaN, 0.5f, 0.5f, kNaN},  // NaN differences give 0
  });
  // Rows two and three drop out, so got[0] to got[3] stand for rows one, four, five and six.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].score, 0.7f);
  // The corners are widened to double before the arithmetic. Adding or subtracting them as floats
  // would round differently and miss the tight tolerance of EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(got[0].cx, (double(0.2f) + double(0.4f)) * 0.5);
  EXPECT_DOUBLE_EQ(got[0].w, double(0.4f) - double(0.2f));
  EXPECT_DOUBLE_EQ(got[0].h, double(0.6f) - double(0.2f));

  // The raw centre is (-0.3 + 0.1) / 2 = -0.1 across and (0.8 + 1.6) / 2 = 1.2 down, which clamp
  // to 0 and 1. Width 0.4 and height 0.8 still come from the unclamped corners.
  EXPECT_DOUBLE_EQ(got[1].cx, 0.0);
  EXPECT_DOUBLE_EQ(got[1].cy, 1.0);
  EXPECT_DOUBLE_EQ(got[1].w, double(0.1f) - double(-0.3f));
  EXPECT_DOUBLE_EQ(got[1].h, double(1.6f) - double(0.8f));

  // Corners 0.6 to 0.4 would give a width of -0.2; negative and NaN sizes must both come out as 0.
  EXPECT_EQ(got[2].w, 0.0);
  EXPECT_EQ(got[2].h, 0.0);
  EXPECT_EQ(got[3].w, 0.0);
  EXPECT_EQ(got[3].h, 0.0);
}

TEST(FaceCandidates, NothingAboveThresholdIsEmpty) {
  EXPECT_TRUE(candidates_of({{0.1f, 0, 0, 1, 1}, {0.69f, 0, 0, 1, 1}}).empty());
  EXPECT_TRUE(candidates_of({}).empty());
}

FaceBox box(double cx, double cy, double w, double h, float score) { return {cx, cy, w, h, score}; }

TEST(FaceSuppression, Cases) {
  struct Case {
    const char* name;
    std::vector<FaceBox> in;
    std::vector<std::size_t> kept;  // indexes into `in`, in output order
  };
  // For the 0.3 case, the small box of area 0.5 * 0.6 = 0.3 lies inside the unit box, so the union
  // is 1 and the IoU 0.3. In the "every kept box" case the last candidate is clear of the first
  // kept box and overlaps only the second, so checking just the best box would let it through.
  const std::vector<Case> cases = {
      {"best first, equal scores keep prior order",
       {box(0.1, 0.1, 0.1, 0.1, 0.8f), box(0.5, 0.5, 0.1, 0.1, 0.9f), box(0.8, 0.8, 0.1, 0.1, 0.8f)},
       {1, 0, 2}},
      {"IoU exactly 0.3 drops the lower-scored box",
       {box(0.5, 0.5, 1.0, 1.0, 0.9f), box(0.5, 0.5, 0.5, 0.6, 0.8f)},
       {0}},
      {"IoU 0.2999999 survives", {box(0.5, 0.5, 1.0, 1.0, 0.9f), box(0.5, 0.5, 0.5, 0.5999998, 0.8f)}, {0, 1}},
      {"zero-area candidate beside a kept box survives",
       {box(0.5, 0.5, 0.4, 0.4, 0.9f), box(0.5, 0.5, 0.0, 0.0, 0.8f)},
       {0, 1}},
      {"two zero-area boxes at one place both survive",
       {box(0.3, 0.3, 0.0, 0.0, 0.9f), box(0.3, 0.3, 0.0, 0.0, 0.8f)},
       {0, 1}},
      {"the same face twice keeps the better one",
       {box(0.4, 0.4, 0.2, 0.2, 0.75f), box(0.41, 0.4, 0.2, 0.2, 0.95f), box(0.9, 0.9, 0.1, 0.1, 0.7f)},
       {1, 2}},
      {"a candidate is compared with every kept box",
       {box(0.2, 0.5, 0.2, 0.2, 0.9f), box(0.8, 0.5, 0.2, 0.2, 0.85f), box(0.79, 0.5, 0.2, 0.2, 0.8f)},
       {0, 1}},
      {"a NaN-centred box of zero size does not overlap",
       {box(0.5, 0.5, 0.2, 0.2, 0.9f), box(std::nan(""), 0.5, 0.0, 0.0, 0.8f)},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = kb::faces::suppress_overlapping_faces(c.in);
    // A fatal check, because the loop below indexes c.kept by the output position. It also ends
    // the whole test, so later cases do not run after a size mismatch.
    ASSERT_EQ(got.size(), c.kept.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const FaceBox& want = c.in[c.kept[i]];
      EXPECT_EQ(got[i].score, want.score) << i;
      // NaN compares unequal even to itself, so a centre that is NaN is left out of the
      // comparison.
      if (!std::isnan(want.cx)) {
        EXPECT_EQ(got[i].cx, want.cx) << i;
      }
    }
  }
}

// The stored model, run for real.

using kb::test::kPortrait;

// Decodes the portrait to packed RGB, 320 * 240 * 3 = 230400 bytes. The status check is non-fatal
// because gtest's ASSERT macros cannot be used in a function that returns a value; callers see a
// failed run as a wrong frame size or a detection error.
std::vector<std::uint8_t> portrait_frame() {
  const auto r = kb::test::run({"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-i", kPortrait, "-vf",
                                "scale=320:240:flags=bilinear", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return {r.out.begin(), r.out.end()};
}

TEST(FaceDetector, FindsTheFaceInAPortrait) {
  const auto frame = portrait_frame();
  ASSERT_EQ(frame.size(), kb::faces::kFrameBytes);
  auto faces = kb::faces::detect_faces(kb::test::test_face_detector(), frame);
  ASSERT_TRUE(faces) << faces.error().display();
  ASSERT_EQ(faces->size(), 1u);
  const FaceBox& f = faces->front();
  EXPECT_GE(f.score, 0.7f);
  EXPECT_NEAR(f.cx, 0.53, 0.06);
  EXPECT_NEAR(f.cy, 0.40, 0.08);
  EXPECT_NEAR(f.w, 0.31, 0.08);
  EXPECT_NEAR(f.h, 0.41, 0.10);
}

// The portrait, 120x140, on a grey 320x240 frame with its top-left corner at (x, y).
std::vector<std::uint8_t> placed_portrait_frame(int x, int y) {
  // Input 0 is the grey canvas and input 1 the portrait. The canvas lasts a second, so "-frames:v
  // 1" is what limits the output to the single frame the detector accepts.
  const auto r =
      kb::test::run({"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                     "color=c=0x808080:s=320x240:d=1", "-i", kPortrait, "-filter_complex",
                     "[1:v]scale=120:140[p];[0:v][p]overlay=x=" + std::to_string(x) + ":y=" + std::to_string(y),
                     "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return {r.out.begin(), r.out.end()};
}

TEST(FaceDetector, BoxesAreFractionsOfTheWholeFrame) {
  // The same face at two places: the box moves by the placement, in both axes, keeping its size.
  const auto a = kb::faces::detect_faces(kb::test::test_face_detector(), placed_portrait_frame(10, 5));
  const auto b = kb::faces::detect_faces(kb::test::test_face_detector(), placed_portrait_frame(190, 95));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 1u);
  ASSERT_EQ(b->size(), 1u);
  const FaceBox& fa = a->front();
  const FaceBox& fb = b->front();
  // The placement moves 190 - 10 = 180 px across and 95 - 5 = 90 px down, so the centre should
  // shift by 0.5625 and 0.375 of the frame.
  EXPECT_NEAR(fb.cx - fa.cx, 180.0 / 320.0, 0.015);
  EXPECT_NEAR(fb.cy - fa.cy, 90.0 / 240.0, 0.015);
  EXPECT_NEAR(fb.w, fa.w, 0.015);
  EXPECT_NEAR(fb.h, fa.h, 0.015);
  // The face's centre in the portrait is at about (0.53, 0.40) of its size.
  EXPECT_NEAR(fa.cx, (10 + 0.53 * 120) / 320.0, 0.03);
  // Expected centre: 73.6 / 320 = 0.23 across and 61 / 240 = 0.254 down. This pins the absolute
  // position, which the differences above cannot.
  EXPECT_NEAR(fa.cy, (5 + 0.40 * 140) / 240.0, 0.04);
}

TEST(FaceDetector, BlankFrameHasNoFaces) {
  const std::vector<std::uint8_t> grey(kb::faces::kFrameBytes, 127);
  auto faces = kb::faces::detect_faces(kb::test::test_face_detector(), grey);
  // Finding no face is a success with an empty list, not an error.
  ASSERT_TRUE(faces) << faces.error().display();
  EXPECT_TRUE(faces->empty());
}

TEST(FaceDetector, RejectsAFrameOfTheWrongSize) {
  // Three bytes is one RGB pixel, so even a frame that is short by a single pixel must be refused.
  const std::vector<std::uint8_t> short_frame(kb::faces::kFrameBytes - 3, 0);
  auto faces = kb::faces::detect_faces(kb::test::test_face_detector(), short_frame);
  ASSERT_FALSE(faces);
  EXPECT_EQ(faces.error().kind, kb::CoreError::Kind::Invalid);
  EXPECT_TRUE(faces.error().display().starts_with("invalid argument: face detector: ")) << faces.error().display();
}

TEST(FaceDetector, ConcurrentCallersGetTheSameAnswer) {
  const auto frame = portrait_frame();
  const auto alone = kb::faces::detect_faces(kb::test::test_face_detector(), frame);
  ASSERT_TRUE(alone);
  const std::vector<std::uint8_t> grey(kb::faces::kFrameBytes, 127);
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so the threads write to separate elements
  // without a lock. The counts are read only after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Alternate frames so that a shared run would hand one caller the other's outputs.
        const bool face = (t + i) % 2 == 0;
        auto got = kb::faces::detect_faces(kb::test::test_face_detector(), face ? frame : grey);
        // A failed call counts as a mismatch and is tested first, so the result is not
        // dereferenced. A face frame must equal the single-threaded answer exactly, with no
        // tolerance.
        if (!got || (face ? *got != *alone : !got->empty())) ++mismatches[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(FaceDetector, SharedHolderLoadsOnce) {
  auto first = kb::faces::shared_face_detector();
  auto second = kb::faces::shared_face_detector();
  ASSERT_TRUE(first && second);
  // Compares addresses, not contents: two separately loaded engines would fail here even if they
  // behaved alike.
  EXPECT_EQ(&first->engine(), &second->engine());
}

}  // namespace
