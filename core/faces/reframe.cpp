#include "core/faces/reframe.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <string>

#include "core/media/tools.hpp"
#include "core/process/process.hpp"

namespace kb::faces {

namespace {

constexpr double kSampleRate = 2.0;
// 0.5 - 0.4 in double precision: the face sits at 40% of the crop height from its top.
constexpr double kHeadroom = 0.5 - 0.4;
// A crop at least this tall (as a fraction of the source) has no vertical freedom.
constexpr double kFullHeight = 0.999;
constexpr double kDeadZone = 0.04;
constexpr double kFarMove = 0.18;
constexpr double kCutAgreement = 0.08;
constexpr double kEase = 0.6;
constexpr double kCutLead = 0.04;

double area(const FaceBox& f) { return f.w * f.h; }

std::uint32_t even_side(std::uint64_t side) {
  const std::uint64_t even = 2 * (side / 2);
  return even < 2 ? 2 : static_cast<std::uint32_t>(even);
}

// Where a sampled frame sits in the detector's input: its width and its left edge.
struct FrameFit {
  int width = kFrameWidth;
  int left = 0;
};

FrameFit frame_fit(std::uint32_t source_width, std::uint32_t source_height) {
  if (source_height <= source_width || source_width == 0) return {};
  const double fitted = std::round(static_cast<double>(kFrameHeight) * source_width / source_height);
  const int width = static_cast<int>(std::clamp(fitted, 2.0, static_cast<double>(kFrameWidth)));
  return {width, (kFrameWidth - width) / 2};
}

}  // namespace

CropSize crop_box(std::uint32_t source_width, std::uint32_t source_height, AspectRatio ratio) {
  const std::uint64_t w = source_width, h = source_height, rw = ratio.width, rh = ratio.height;
  if (w * rh > h * rw) return {even_side(h * rw / rh), even_side(h)};
  return {even_side(w), even_side(w * rh / rw)};
}

std::vector<CropTarget> subject_targets(const std::vector<FaceSample>& samples, double crop_fraction) {
  const double hd = crop_fraction * kHeadroom;
  const double hr = std::min(crop_fraction, kFullHeight) * kHeadroom;
  std::optional<CropPoint> reference;
  std::vector<CropTarget> targets;
  targets.reserve(samples.size());
  for (const FaceSample& sample : samples) {
    if (sample.faces.empty()) {
      targets.push_back({sample.t, std::nullopt});
      continue;
    }
    double largest = 0;
    for (const FaceBox& f : sample.faces) largest = std::max(largest, area(f));
    std::vector<const FaceBox*> candidates;
    for (const FaceBox& f : sample.faces)
      if (area(f) >= 0.5 * largest) candidates.push_back(&f);

    const FaceBox* subject = candidates.front();
    if (candidates.size() > 1) {
      if (reference) {
        double best = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          const double dx = candidates[i]->cx - reference->x, dy = candidates[i]->cy - reference->y;
          const double d = std::sqrt(dx * dx + dy * dy);
          if (i == 0 || d < best) best = d, subject = candidates[i];  // the earlier on ties
        }
      } else {
        double best = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          const double a = area(*candidates[i]);
          if (i == 0 || a >= best) best = a, subject = candidates[i];  // the later on ties
        }
      }
    }
    const double x = subject->cx;
    const double y = crop_fraction < kFullHeight ? subject->cy + hd : 0.5;
    targets.push_back({sample.t, CropPoint{x, y}});
    reference = CropPoint{x, y - hr};
  }
  return targets;
}

std::vector<CropKeyframe> camera_path(const std::vector<CropTarget>& targets) {
  CropPoint c{0.5, 0.5};
  for (const CropTarget& t : targets)
    if (t.position) {
      c = *t.position;
      break;
    }
  std::vector<CropKeyframe> keyframes{{0.0, c.x, c.y}};
  std::optional<CropPoint> pending;
  for (const CropTarget& target : targets) {
    if (!target.position) continue;
    const CropPoint p = *target.position;
    const double d = std::max(std::abs(p.x - c.x), std::abs(p.y - c.y));
    if (d > kFarMove) {
      if (pending && std::abs(pending->x - p.x) < kCutAgreement && std::abs(pending->y - p.y) < kCutAgreement) {
        keyframes.push_back({std::max(target.t - kCutLead, 0.0), c.x, c.y});
        keyframes.push_back({target.t, p.x, p.y});
        c = p;
        pending.reset();
      } else {
        pending = p;
      }
      continue;
    }
    pending.reset();
    if (d > kDeadZone) {
      c.x = c.x + kEase * (p.x - c.x);
      c.y = c.y + kEase * (p.y - c.y);
      keyframes.push_back({target.t, c.x, c.y});
    }
  }
  return keyframes;
}

CoreResult<std::vector<CropKeyframe>> compute_crop_keyframes(
    const std::filesystem::path& ffmpeg, const FaceDetector& detector, const std::filesystem::path& source,
    double start, double duration, std::uint32_t source_width, std::uint32_t source_height, AspectRatio aspect,
    const FixPlan& fixes, const FilterSupport& filters, const SeekPlan& seek) {
  const CropSize box = crop_box(source_width, source_height, aspect);
  const double crop_fraction = static_cast<double>(box.height) / static_cast<double>(source_height);

  const std::string start_text = fmt::format("{:.3f}", start);
  const std::string duration_text = fmt::format("{:.3f}", duration);
  // FFmpeg reads "-t 0.000" as no limit and would sample the whole rest of the source.
  if (duration_text == "0.000" || duration_text == "-0.000")
    return std::unexpected(CoreError::invalid("clip is too short to reframe (" + duration_text + " s)"));

  std::error_code ec;
  std::filesystem::path input = source.is_absolute() ? source : std::filesystem::absolute(source, ec);
  if (ec) input = source;

  // A landscape frame is squashed to the detector's input, which keeps faces recognisable. A
  // portrait one would be flattened 2.4 times over: it is fitted whole, keeping its shape, and
  // padded at the sides; boxes are then mapped back to fractions of the source frame.
  // The fixes mend what the detector sees: deinterlacing runs on every frame, as its neighbours
  // are the ones it compares, and tone mapping on the small samples.
  const FrameFit fit = frame_fit(source_width, source_height);
  const FixFilters fixed = fix_filters(FixChain::sampling, fixes, source_width, source_height, filters);
  std::string filter = video_drop_filter(seek) + (fixed.first.empty() ? "" : fixed.first + ",");
  filter += fmt::format("fps={},scale={}:{}:flags=bilinear", kSampleRate, fit.width, kFrameHeight);
  if (!fixed.last.empty()) filter += "," + fixed.last;
  if (fit.width != kFrameWidth) filter += fmt::format(",pad={}:{}:{}:0", kFrameWidth, kFrameHeight, fit.left);
  process::Command command;
  command.program = ffmpeg;
  command.args = {"-hide_banner", "-v", "error"};
  for (auto& a : seek_input_args(seek, start, duration)) command.args.push_back(std::move(a));
  for (const auto& a :
       {std::string("-i"), input.string(), std::string("-an"), std::string("-vf"), filter, std::string("-f"),
        std::string("rawvideo"), std::string("-pix_fmt"), std::string("rgb24"), std::string("-")})
    command.args.push_back(a);
  command.env = media_tool_env();
  auto child = process::Child::spawn(command, /*discard_stderr=*/true);
  if (!child) return std::unexpected(child.error());

  std::vector<FaceSample> samples;
  std::vector<std::uint8_t> frame(kFrameBytes);
  for (std::size_t k = 0;; ++k) {
    if (child->read_exact(reinterpret_cast<char*>(frame.data()), frame.size()) < frame.size()) break;
    auto faces = detect_faces(detector, frame);
    if (!faces) {
      child->kill();
      child->wait();
      return std::unexpected(faces.error());
    }
    if (fit.width != kFrameWidth) {
      const double scale = static_cast<double>(kFrameWidth) / fit.width;
      const double left = static_cast<double>(fit.left) / kFrameWidth;
      for (FaceBox& f : *faces) {
        f.cx = std::clamp((f.cx - left) * scale, 0.0, 1.0);
        f.w *= scale;
      }
    }
    samples.push_back({static_cast<double>(k) / kSampleRate, std::move(*faces)});
  }
  child->wait();  // its exit status does not matter: whatever frames came are the samples

  return camera_path(subject_targets(samples, crop_fraction));
}

}  // namespace kb::faces
