// The look of burned-in captions and the built-in presets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"

namespace kb {

enum class CaptionPosition { top, middle, bottom };

struct CaptionStyle {
  std::string id;
  std::string name;
  std::string font;
  double size = 0;  // fractions of the output frame height
  bool bold = false;
  bool uppercase = false;
  std::string color;                     // "#RRGGBB"
  std::optional<std::string> highlight;  // the spoken word's colour; none shows whole lines
  std::string outline_color;
  double outline = 0;
  double shadow = 0;
  bool boxed = false;
  std::string box_color;
  CaptionPosition position = CaptionPosition::bottom;
  double margin = 0;
  std::uint32_t pop = 100;  // the spoken word's size in percent
};

// The base style with this id and name.
CaptionStyle default_caption_style(std::string id, std::string name);

// The presets in display order, built fresh on every call.
std::vector<CaptionStyle> caption_style_presets();

// The compact JSON object with every field's key in declared order.
json::Json write_caption_style(const CaptionStyle& style);

}  // namespace kb

template <>
struct kb::json::Enum<kb::CaptionPosition> {
  static constexpr std::string_view name = "CaptionPosition";
  static constexpr std::array<std::string_view, 3> ids{"top", "middle", "bottom"};
};

template <>
struct kb::json::Record<kb::CaptionStyle> {
  static constexpr std::string_view name = "CaptionStyle";
  static constexpr auto fields = std::make_tuple(
      required("id", &CaptionStyle::id), required("name", &CaptionStyle::name), required("font", &CaptionStyle::font),
      required("size", &CaptionStyle::size), required("bold", &CaptionStyle::bold),
      required("uppercase", &CaptionStyle::uppercase), required("color", &CaptionStyle::color),
      field("highlight", &CaptionStyle::highlight), required("outline_color", &CaptionStyle::outline_color),
      required("outline", &CaptionStyle::outline), required("shadow", &CaptionStyle::shadow),
      required("boxed", &CaptionStyle::boxed), required("box_color", &CaptionStyle::box_color),
      required("position", &CaptionStyle::position), required("margin", &CaptionStyle::margin),
      required("pop", &CaptionStyle::pop));
};
