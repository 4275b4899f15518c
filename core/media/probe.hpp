// Media probe: the facts the rest of the system needs about a source video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/util/json.hpp"

namespace kb {

struct MediaInfo {
  double duration = 0;      // seconds; 0 when no usable duration is reported
  std::uint32_t width = 0;  // displayed size: swapped for a rotated video
  std::uint32_t height = 0;
  double fps = 30.0;
  std::string video_codec;
  bool has_audio = false;
  // Not in the JSON form: how the renderer must treat the picture and the sound.
  bool square_pixels = true;         // false: `width` × `height` is the display size of non-square pixels
  bool interlaced = false;           // a field order of tt, bb, tb or bt
  std::string color_transfer;        // "smpte2084" or "arib-std-b67" for HDR; as reported otherwise
  std::string color_primaries;       // as reported, such as "bt2020"
  std::string color_space;           // the matrix as reported, such as "smpte170m"; empty when not reported
  std::string pix_fmt;               // the decoded picture's layout, such as "yuv420p"; empty when not reported
  std::string chroma_location;       // as reported, such as "left"; empty or "unspecified" when not
  bool quarter_turned = false;       // shown turned by 90 or 270 degrees
  std::uint32_t audio_channels = 0;  // of the first audio stream; 0 when not reported
  double video_duration = 0;         // the picture's own stream, seconds; 0 when not reported
  double audio_duration = 0;         // the first audio stream's own, seconds; 0 when not reported
  double video_start = 0;            // where the picture begins on the file's time line, seconds
  // Sources without a seek index (MPEG-TS, MPEG-PS, elementary streams): a seek by time may land
  // past the key frame before its target, so decoding starts at a key frame found by a packet scan.
  bool seek_index = true;
  std::vector<double> key_frames;  // without a seek index: the picture's key frames on the file's time line
  bool timestamp_jumps = false;    // pieces joined with restarting timestamps: no seek by time at all
  double time_origin = 0;          // the file's start on its own timestamps, seconds
};

// Runs ffprobe on the file and applies the stream, frame-rate, duration and rotation rules.
CoreResult<MediaInfo> probe_video(const std::filesystem::path& ffprobe, const std::filesystem::path& input);

// The same rules over an ffprobe JSON report already in hand.
CoreResult<MediaInfo> media_info_from_report(std::string_view report);

// The compact JSON object {duration, width, height, fps, video_codec, has_audio}.
json::Json write_media_info(const MediaInfo& info);

}  // namespace kb

template <>
struct kb::json::Record<kb::MediaInfo> {
  static constexpr std::string_view name = "MediaInfo";
  static constexpr auto fields =
      std::make_tuple(required("duration", &MediaInfo::duration), required("width", &MediaInfo::width),
                      required("height", &MediaInfo::height), required("fps", &MediaInfo::fps),
                      required("video_codec", &MediaInfo::video_codec), required("has_audio", &MediaInfo::has_audio));
};
