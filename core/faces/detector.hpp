// The face detector: a small single-shot face model stored inside the program, run on one
// 320x240 RGB frame at a time, answering face boxes in fractions of the frame, best first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace kb::faces {

inline constexpr int kFrameWidth = 320;
inline constexpr int kFrameHeight = 240;
inline constexpr std::size_t kFrameBytes = std::size_t{kFrameWidth} * kFrameHeight * 3;  // 230,400

struct FaceBox {
  double cx = 0;    // horizontal centre, fraction of the frame width, within [0, 1]
  double cy = 0;    // vertical centre, fraction of the frame height, within [0, 1]
  double w = 0;     // width, fraction of the frame width, >= 0 (not capped)
  double h = 0;     // height, fraction of the frame height, >= 0 (not capped)
  float score = 0;  // face probability, at least the threshold
  bool operator==(const FaceBox&) const = default;
};

// The loaded model, ready to run. Cheap to copy (a shared handle); nothing changes it after
// loading, and runs on one detector from several threads are serialised inside.
class FaceDetector {
 public:
  struct Engine;
  explicit FaceDetector(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  Engine& engine() const { return *engine_; }

 private:
  std::shared_ptr<Engine> engine_;
};

// Parses the stored model, fixes its input to [1, 3, 240, 320] and plans it. Invalid
// "face detector: {engine message}" on failure.
CoreResult<FaceDetector> load_face_detector();

// Faces in one frame: exactly kFrameBytes of RGB, rows top to bottom, no padding.
CoreResult<std::vector<FaceBox>> detect_faces(const FaceDetector& detector, std::span<const std::uint8_t> frame);

// The steps after the model run, on its raw outputs: `scores` holds `count` pairs
// (background, face), `boxes` `count` corner quadruples (x1, y1, x2, y2).
inline constexpr float kFaceThreshold = 0.7f;
inline constexpr float kOverlapLimit = 0.3f;
// Priors whose face score reaches the threshold, in prior order.
std::vector<FaceBox> filter_face_candidates(std::span<const float> scores, std::span<const float> boxes,
                                            std::size_t count);
// Stable sort by score (best first), then greedy suppression of overlapping boxes.
std::vector<FaceBox> suppress_overlapping_faces(std::vector<FaceBox> candidates);

// The process-wide detector: loaded on first call, once; a failed load is logged once
// ("face detector unavailable") and remembered, so every later caller gets none.
std::optional<FaceDetector> shared_face_detector();

}  // namespace kb::faces
