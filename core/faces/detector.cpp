#include "core/faces/detector.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "core/faces/model_data.hpp"
#include "core/util/log.hpp"

namespace kb::faces {

struct FaceDetector::Engine {
  // The engine's forward pass keeps working state in the net: one run at a time.
  std::mutex run_lock;
  cv::dnn::Net net;
};

namespace {

// The outputs are taken by their names: the engine lists unconnected outputs in no fixed order.
const std::vector<cv::String> kOutputNames = {"scores", "boxes"};

CoreError engine_error(const std::string& message) { return CoreError::invalid("face detector: " + message); }

CoreError engine_error(const cv::Exception& e) { return engine_error(e.err.empty() ? std::string(e.what()) : e.err); }

cv::Mat input_tensor() {
  const int shape[] = {1, 3, kFrameHeight, kFrameWidth};
  return cv::Mat(4, shape, CV_32F);
}

// The face score and box arrays of one run, checked to have the [1, N, 2] / [1, N, 4] shapes.
CoreResult<std::size_t> output_count(const std::vector<cv::Mat>& outputs) {
  if (outputs.size() != 2)
    return std::unexpected(engine_error("the model gave " + std::to_string(outputs.size()) + " outputs, expected 2"));
  const cv::Mat& scores = outputs[0];
  const cv::Mat& boxes = outputs[1];
  if (scores.depth() != CV_32F || boxes.depth() != CV_32F)
    return std::unexpected(engine_error("the model outputs are not single-precision"));
  auto shaped = [](const cv::Mat& m, int last) {
    return m.dims == 3 && m.size[0] == 1 && m.size[2] == last && m.isContinuous();
  };
  if (!shaped(scores, 2) || !shaped(boxes, 4) || scores.size[1] != boxes.size[1])
    return std::unexpected(engine_error("the model outputs are not [1, N, 2] scores and [1, N, 4] boxes"));
  return static_cast<std::size_t>(scores.size[1]);
}

// Rust-like clamp: a NaN stays NaN.
double clamp_unit(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// max(v, 0) where a NaN gives 0.
double non_negative(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

CoreResult<FaceDetector> load_face_detector() {
  auto engine = std::make_shared<FaceDetector::Engine>();
  try {
    const auto bytes = embedded_face_model();
    engine->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (engine->net.empty()) return std::unexpected(engine_error("the stored model holds no network"));
    engine->net.setInputShape("input", {1, 3, kFrameHeight, kFrameWidth});
    engine->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    engine->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // One run on a blank frame builds the plan for the fixed shape now, not on the first frame,
    // and checks the outputs.
    cv::Mat blank = input_tensor();
    blank.setTo(0.0f);
    engine->net.setInput(blank);
    std::vector<cv::Mat> outputs;
    engine->net.forward(outputs, kOutputNames);
    if (auto count = output_count(outputs); !count) return std::unexpected(count.error());
  } catch (const cv::Exception& e) {
    return std::unexpected(engine_error(e));
  } catch (const std::exception& e) {
    return std::unexpected(engine_error(e.what()));
  }
  return FaceDetector(std::move(engine));
}

std::vector<FaceBox> filter_face_candidates(std::span<const float> scores, std::span<const float> boxes,
                                            std::size_t count) {
  std::vector<FaceBox> out;
  count = std::min({count, scores.size() / 2, boxes.size() / 4});
  for (std::size_t i = 0; i < count; ++i) {
    const float score = scores[i * 2 + 1];
    if (!(score >= kFaceThreshold)) continue;
    const double x1 = boxes[i * 4 + 0], y1 = boxes[i * 4 + 1], x2 = boxes[i * 4 + 2], y2 = boxes[i * 4 + 3];
    out.push_back({clamp_unit((x1 + x2) * 0.5), clamp_unit((y1 + y2) * 0.5), non_negative(x2 - x1),
                   non_negative(y2 - y1), score});
  }
  return out;
}

namespace {

struct Edges {
  double left, right, top, bottom;
};

Edges edges(const FaceBox& b) { return {b.cx - b.w * 0.5, b.cx + b.w * 0.5, b.cy - b.h * 0.5, b.cy + b.h * 0.5}; }

// fmin/fmax take the other operand when one is NaN; a NaN overlap counts as none.
double overlap(double a_low, double a_high, double b_low, double b_high) {
  return non_negative(std::fmin(a_high, b_high) - std::fmax(a_low, b_low));
}

bool overlaps_too_much(const FaceBox& c, const FaceBox& k) {
  const Edges ce = edges(c), ke = edges(k);
  const double intersection =
      overlap(ce.left, ce.right, ke.left, ke.right) * overlap(ce.top, ce.bottom, ke.top, ke.bottom);
  const double union_area = c.w * c.h + k.w * k.h - intersection;
  if (union_area <= 0.0) return false;
  const float iou = static_cast<float>(intersection / union_area);
  return std::isnan(iou) || iou >= kOverlapLimit;
}

}  // namespace

std::vector<FaceBox> suppress_overlapping_faces(std::vector<FaceBox> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const FaceBox& a, const FaceBox& b) { return a.score > b.score; });
  std::vector<FaceBox> kept;
  for (const FaceBox& c : candidates) {
    const bool dropped =
        std::any_of(kept.begin(), kept.end(), [&](const FaceBox& k) { return overlaps_too_much(c, k); });
    if (!dropped) kept.push_back(c);
  }
  return kept;
}

CoreResult<std::vector<FaceBox>> detect_faces(const FaceDetector& detector, std::span<const std::uint8_t> frame) {
  if (frame.size() != kFrameBytes)
    return std::unexpected(
        engine_error("a frame must be " + std::to_string(kFrameBytes) + " bytes, got " + std::to_string(frame.size())));
  cv::Mat input = input_tensor();
  float* value = input.ptr<float>();
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kFrameHeight; ++y) {
      const std::uint8_t* row = frame.data() + std::size_t(y) * kFrameWidth * 3 + c;
      for (int x = 0; x < kFrameWidth; ++x) *value++ = (static_cast<float>(row[x * 3]) - 127.0f) * 0.0078125f;
    }

  std::vector<FaceBox> candidates;
  try {
    FaceDetector::Engine& engine = detector.engine();
    // The outputs view the net's own buffers: read them before the next run may start.
    std::lock_guard lock(engine.run_lock);
    engine.net.setInput(input);
    std::vector<cv::Mat> outputs;
    engine.net.forward(outputs, kOutputNames);
    auto count = output_count(outputs);
    if (!count) return std::unexpected(count.error());
    candidates =
        filter_face_candidates({outputs[0].ptr<float>(), *count * 2}, {outputs[1].ptr<float>(), *count * 4}, *count);
  } catch (const cv::Exception& e) {
    return std::unexpected(engine_error(e));
  }
  return suppress_overlapping_faces(std::move(candidates));
}

std::optional<FaceDetector> shared_face_detector() {
  // A failed load is stored as a value: call_once would run a throwing loader again.
  static std::once_flag once;
  static std::optional<FaceDetector> held;
  std::call_once(once, [] {
    try {
      auto loaded = load_face_detector();
      if (loaded) {
        held = std::move(*loaded);
      } else {
        kb::log::app()->warn("face detector unavailable error={}", loaded.error().display());
      }
    } catch (const std::exception& e) {
      kb::log::app()->warn("face detector unavailable error={}", e.what());
    }
  });
  return held;
}

}  // namespace kb::faces
