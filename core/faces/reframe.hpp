// Face-following crop keyframes: samples a clip at 2 fps through FFmpeg, finds the faces in each
// sample, follows one subject and turns its positions into a calm camera path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/faces/detector.hpp"
#include "core/media/source_fixes.hpp"
#include "core/media/source_seek.hpp"
#include "core/util/json.hpp"

namespace kb::faces {

// A crop centre at a time of the clip. Between keyframes the crop moves linearly; the last one
// holds to the end.
struct CropKeyframe {
  double t = 0;   // seconds from the clip start
  double cx = 0;  // fraction of the source width
  double cy = 0;  // fraction of the source height
  bool operator==(const CropKeyframe&) const = default;
};

// The output shape's ratio, width : height (9 : 16 vertical, 1 : 1 square, 16 : 9 landscape).
struct AspectRatio {
  std::uint32_t width = 9;
  std::uint32_t height = 16;
};

struct CropSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CropSize&) const = default;
};

// The largest box of that ratio inside the source, each side even and at least 2.
CropSize crop_box(std::uint32_t source_width, std::uint32_t source_height, AspectRatio ratio);

// One decoded sample and the faces found in it (detector order).
struct FaceSample {
  double t = 0;
  std::vector<FaceBox> faces;
};

struct CropPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CropPoint&) const = default;
};

// Where the crop centre should be at a sample; none when the sample shows no face.
struct CropTarget {
  double t = 0;
  std::optional<CropPoint> position;
};

// The followed subject of each sample, for a crop of `crop_fraction` of the source height.
std::vector<CropTarget> subject_targets(const std::vector<FaceSample>& samples, double crop_fraction);

// The calm camera path over the targets: dead zone, easing, and cuts confirmed by two samples.
std::vector<CropKeyframe> camera_path(const std::vector<CropTarget>& targets);

// Samples the clip [start, start + duration) of `source` and answers its keyframes. A source
// FFmpeg cannot read, or one without frames or faces, gives the single centred keyframe. The
// samples are mended by the source fixes `fixes` asks for, as far as `filters` allow; `seek` says
// where decoding starts for a source without a seek index.
CoreResult<std::vector<CropKeyframe>> compute_crop_keyframes(
    const std::filesystem::path& ffmpeg, const FaceDetector& detector, const std::filesystem::path& source,
    double start, double duration, std::uint32_t source_width, std::uint32_t source_height, AspectRatio aspect,
    const FixPlan& fixes = {}, const FilterSupport& filters = {}, const SeekPlan& seek = {});

}  // namespace kb::faces

template <>
struct kb::json::Record<kb::faces::CropKeyframe> {
  static constexpr std::string_view name = "CropKeyframe";
  static constexpr auto fields =
      std::make_tuple(required("t", &kb::faces::CropKeyframe::t), required("cx", &kb::faces::CropKeyframe::cx),
                      required("cy", &kb::faces::CropKeyframe::cy));
};
