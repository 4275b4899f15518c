// The output shape of a rendered clip.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/util/json.hpp"

namespace kb {

enum class Aspect { vertical, square, landscape };

inline constexpr std::array<std::string_view, 3> kAspectIds{"vertical", "square", "landscape"};
// Crop ratio width : height.
inline constexpr std::array<std::uint8_t, 3> kAspectRatioWidth{9, 1, 16};
inline constexpr std::array<std::uint8_t, 3> kAspectRatioHeight{16, 1, 9};
// Output frame size in pixels.
inline constexpr std::array<std::uint16_t, 3> kAspectOutputWidth{1080, 1080, 1920};
inline constexpr std::array<std::uint16_t, 3> kAspectOutputHeight{1920, 1080, 1080};

constexpr std::string_view aspect_id(Aspect a) { return kAspectIds[static_cast<std::size_t>(a)]; }
constexpr std::uint8_t aspect_ratio_width(Aspect a) { return kAspectRatioWidth[static_cast<std::size_t>(a)]; }
constexpr std::uint8_t aspect_ratio_height(Aspect a) { return kAspectRatioHeight[static_cast<std::size_t>(a)]; }
constexpr std::uint16_t aspect_output_width(Aspect a) { return kAspectOutputWidth[static_cast<std::size_t>(a)]; }
constexpr std::uint16_t aspect_output_height(Aspect a) { return kAspectOutputHeight[static_cast<std::size_t>(a)]; }

// Exactly "vertical", "square" or "landscape".
json::Result<Aspect> aspect_from_str(std::string_view text);
// An id string, or an object whose single key is an id and whose value is null.
json::Result<Aspect> aspect_from_value(const json::Json& value);

}  // namespace kb

template <>
struct kb::json::Codec<kb::Aspect> {
  static Result<kb::Aspect> read(const Json& v) { return kb::aspect_from_value(v); }
  static Json write(kb::Aspect a) { return Json(std::string(kb::aspect_id(a))); }
};
