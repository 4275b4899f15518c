// The render plan of one clip: everything the renderer needs, built by the jobs and never
// changed by the renderer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/captions/aspect.hpp"
#include "core/captions/subtitles.hpp"
#include "core/faces/reframe.hpp"

namespace kb {

using faces::CropKeyframe;

struct CropPlan {
  std::uint32_t width = 0;   // crop box in source pixels, even
  std::uint32_t height = 0;
  std::vector<CropKeyframe> keyframes;  // never empty, sorted by t, finite
};

struct AudioPlan {
  bool enabled = false;   // the source has sound
  bool loudnorm = true;
  double target_lufs = -14.0;
};

struct RenderPlan {
  std::uint32_t version = 1;
  std::string clip_id;
  std::filesystem::path source;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  double start = 0;  // seconds in the source
  double end = 0;
  Aspect aspect = Aspect::vertical;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  double fps = 30;
  CropPlan crop;
  std::optional<CaptionTrack> captions;
  AudioPlan audio;
};

// The compact JSON object of a plan, keys in declared order.
json::Json write_render_plan(const RenderPlan& plan);
// Its `captions` member: null or {style, lines}.
json::Json write_captions_field(const std::optional<CaptionTrack>& captions);
// Its `audio` member.
json::Json write_audio_field(const AudioPlan& audio);

}  // namespace kb
