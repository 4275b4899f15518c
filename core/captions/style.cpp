/*
 * Builds each preset as the base style plus the few fields that differ, so a change to the base
 * reaches every preset that does not set that field itself.
 */
#include "core/captions/style.hpp"

namespace kb {

CaptionStyle default_caption_style(std::string id, std::string name) {
  CaptionStyle s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.font = "Arial";
  // A fraction of the frame height: on a 1920-pixel-high frame this is about 100 pixels.
  s.size = 0.052;
  s.bold = true;
  s.uppercase = false;
  s.color = "#FFFFFF";
  s.highlight = "#FFE14D";
  s.outline_color = "#000000";
  s.outline = 0.004;
  s.shadow = 0.0015;
  s.boxed = false;
  s.box_color = "#000000";
  s.position = CaptionPosition::bottom;
  s.margin = 0.22;
  s.pop = 100;
  return s;
}

std::vector<CaptionStyle> caption_style_presets() {
  std::vector<CaptionStyle> out;
  // The returned reference points into `out` and may dangle after the next add, when the vector
  // can move its elements. Each one is therefore used up, or confined to its own block, before
  // another preset is added.
  auto add = [&](const char* id, const char* name) -> CaptionStyle& {
    return out.emplace_back(default_caption_style(id, name));
  };
  {
    auto& s = add("bold-pop", "Bold Pop");
    s.uppercase = true;
    // The spoken word is drawn at 112 percent, where the base value of 100 leaves its size
    // unchanged.
    s.pop = 112;
  }
  add("clean", "Clean").highlight = "#4DFF88";
  {
    auto& s = add("neon", "Neon");
    s.uppercase = true;
    s.highlight = "#FF3DF5";
    s.outline_color = "#2A0B4A";
  }
  add("boxed", "Boxed").boxed = true;
  {
    auto& s = add("subtitle", "Classic Subtitle");
    s.size = 0.04;
    s.bold = false;
    // Without a highlight colour the spoken word is not singled out and whole lines are shown.
    s.highlight.reset();
    s.margin = 0.12;
  }
  {
    auto& s = add("fire", "Fire");
    s.uppercase = true;
    s.highlight = "#FF7A1A";
    s.pop = 115;
  }
  add("ocean", "Ocean").highlight = "#39D5FF";
  {
    auto& s = add("center-stage", "Center Stage");
    s.size = 0.062;
    s.uppercase = true;
    s.position = CaptionPosition::middle;
    s.margin = 0;
    s.pop = 118;
  }
  {
    auto& s = add("ink", "Ink");
    s.color = "#111111";
    s.highlight = "#E0245E";
    s.outline_color = "#FFFFFF";
  }
  {
    auto& s = add("minimal", "Minimal");
    s.size = 0.045;
    s.highlight.reset();
    s.outline = 0.0025;
    s.shadow = 0;
  }
  {
    auto& s = add("headline", "Headline");
    s.position = CaptionPosition::top;
    s.margin = 0.12;
  }
  return out;
}

// Keys and their order come from the Record specialization of CaptionStyle, so a new field must be
// listed there to be written.
json::Json write_caption_style(const CaptionStyle& style) { return json::write(style); }

}  // namespace kb
