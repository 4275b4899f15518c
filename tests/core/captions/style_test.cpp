/*
 * Checks the caption presets and aspect ratios as data: which values they hold and what JSON text
 * they turn into or are read from. The preset test takes the list from `caption_style_presets`
 * once, finds single entries in it by id through `preset`, and compares whole styles as compact
 * JSON, so one string covers each field and its place. The aspect test runs a table of JSON inputs
 * through `aspect_from_value` and then checks the sizes that belong to an aspect. The tests share
 * no state.
 */
#include "core/captions/style.hpp"

#include <gtest/gtest.h>

#include "core/captions/aspect.hpp"

namespace {

using kb::json::Json;

// `value()` throws when the dump fails, so a value that can't be written ends the test instead of
// comparing as an empty string.
std::string compact(const Json& v) { return kb::json::dump_compact(v).value(); }

// Returns a copy. An unknown id records a failure but lets the test run on with a
// default-constructed style, because the fatal ASSERT macros can't be used in a function that
// returns a value.
kb::CaptionStyle preset(const std::vector<kb::CaptionStyle>& presets, std::string_view id) {
  for (const auto& p : presets) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << "no preset " << id;
  return {};
}

TEST(CaptionStyles, Presets) {
  auto presets = kb::caption_style_presets();
  std::vector<std::string> ids;
  for (const auto& p : presets) ids.push_back(p.id);
  // The one place that pins the product's presets: their ids are stored in export records and
  // named by the page ("bold-pop" is its default), and the captions sheet shows them in this
  // order. A preset added, removed or moved is a change of the product, made here on purpose;
  // every other test reads the list from `caption_style_presets`.
  EXPECT_EQ(ids, (std::vector<std::string>{"bold-pop", "clean", "neon", "boxed", "subtitle", "fire", "ocean",
                                           "center-stage", "ink", "minimal", "headline"}));
  // Comparing each trait with a condition on the id checks both directions: a preset outside the
  // named exceptions that gains the trait fails just like a named one that loses it.
  for (const auto& p : presets) {
    EXPECT_EQ(p.font, "Arial");
    EXPECT_EQ(p.box_color, "#000000");
    EXPECT_EQ(p.bold, p.id != "subtitle") << p.id;
    EXPECT_EQ(p.highlight.has_value(), p.id != "subtitle" && p.id != "minimal") << p.id;
    EXPECT_EQ(p.pop > 100, p.id == "bold-pop" || p.id == "fire" || p.id == "center-stage") << p.id;
  }
  // The exact text also pins the key order and number forms: an absent highlight is written as
  // null rather than left out, a zero margin as 0.0, and pop as a plain integer.
  EXPECT_EQ(compact(kb::write_caption_style(preset(presets, "clean"))),
            R"({"id":"clean","name":"Clean","font":"Arial","size":0.052,"bold":true,"uppercase":false,)"
            R"("color":"#FFFFFF","highlight":"#4DFF88","outline_color":"#000000","outline":0.004,"shadow":0.0015,)"
            R"("boxed":false,"box_color":"#000000","position":"bottom","margin":0.22,"pop":100})");
  EXPECT_EQ(compact(kb::write_caption_style(preset(presets, "subtitle"))),
            R"({"id":"subtitle","name":"Classic Subtitle","font":"Arial","size":0.04,"bold":false,"uppercase":false,)"
            R"("color":"#FFFFFF","highlight":null,"outline_color":"#000000","outline":0.004,"shadow":0.0015,)"
            R"("boxed":false,"box_color":"#000000","position":"bottom","margin":0.12,"pop":100})");
  EXPECT_EQ(compact(kb::write_caption_style(preset(presets, "center-stage"))),
            R"({"id":"center-stage","name":"Center Stage","font":"Arial","size":0.062,"bold":true,"uppercase":true,)"
            R"("color":"#FFFFFF","highlight":"#FFE14D","outline_color":"#000000","outline":0.004,"shadow":0.0015,)"
            R"("boxed":false,"box_color":"#000000","position":"middle","margin":0.0,"pop":118})");
  const auto ink = preset(presets, "ink");
  EXPECT_EQ(ink.color, "#111111");
  EXPECT_EQ(ink.outline_color, "#FFFFFF");
  EXPECT_EQ(preset(presets, "minimal").shadow, 0);
  EXPECT_EQ(preset(presets, "minimal").outline, 0.0025);
  EXPECT_EQ(preset(presets, "headline").position, kb::CaptionPosition::top);
  EXPECT_EQ(preset(presets, "neon").outline_color, "#2A0B4A");
  EXPECT_TRUE(preset(presets, "boxed").boxed);
  // The base style's highlight matters beyond this test: the subtitle file tests expect the same
  // colour, with its bytes reversed, as &H004DE1FF.
  auto base = kb::default_caption_style("x", "X");
  EXPECT_EQ(base.id, "x");
  EXPECT_EQ(base.highlight, "#FFE14D");
}

TEST(Aspects, FromValue) {
  struct Case {
    const char* json;
    std::optional<kb::Aspect> aspect;
    const char* error;
  };
  // An aspect reads from a bare name or from a map with exactly one key whose value is null. Names
  // are case-sensitive, and an empty map fails with the same message as one with two keys.
  const Case cases[] = {
      {R"("square")", kb::Aspect::square, ""},
      {R"("vertical")", kb::Aspect::vertical, ""},
      {R"({"landscape":null})", kb::Aspect::landscape, ""},
      {R"("Square")", std::nullopt, "unknown variant `Square`, expected one of `vertical`, `square`, `landscape`"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"square":null,"vertical":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"5", std::nullopt, "invalid type: integer `5`, expected string or map"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {R"({"vertical":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"tall":null})", std::nullopt, "unknown variant `tall`, expected one of `vertical`, `square`, `landscape`"},
  };
  for (const auto& c : cases) {
    auto r = kb::aspect_from_value(Json::parse(c.json));
    if (c.aspect) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(*r, *c.aspect);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Writing uses the bare name, even though the map form is accepted on reading.
  EXPECT_EQ(compact(kb::json::write(kb::Aspect::landscape)), "\"landscape\"");
  EXPECT_EQ(kb::aspect_output_width(kb::Aspect::vertical), 1080);
  EXPECT_EQ(kb::aspect_output_height(kb::Aspect::vertical), 1920);
  EXPECT_EQ(kb::aspect_output_width(kb::Aspect::landscape), 1920);
  EXPECT_EQ(kb::aspect_ratio_width(kb::Aspect::vertical), 9);
  EXPECT_EQ(kb::aspect_ratio_height(kb::Aspect::square), 1);
}

}  // namespace
