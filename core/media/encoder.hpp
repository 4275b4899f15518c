// The H.264 encoder ids, in declared order.
#pragma once

#include <array>
#include <string_view>

#include "core/util/json.hpp"

namespace kb {

enum class Encoder { video_toolbox, nvenc, qsv, amf, x264, open_h264 };

}  // namespace kb

template <>
struct kb::json::Enum<kb::Encoder> {
  static constexpr std::string_view name = "Encoder";
  static constexpr std::array<std::string_view, 6> ids{"video_toolbox", "nvenc", "qsv", "amf", "x264", "open_h264"};
};
