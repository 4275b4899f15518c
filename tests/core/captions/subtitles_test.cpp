/*
 * Checks the ASS subtitle text made from a caption track, from the fixed header down to single
 * words. The tests render a track at 1080 by 1920 with `subtitle_text`, split the result with
 * `lines_of`, and look at either the style line or the dialogue events. Sizes in a style are
 * fractions of the frame height, so the expected pixel figures follow from the presets. Colour,
 * time and word conversion are also tested directly, since bad input there could break the file's
 * line and field structure.
 */
#include "core/captions/subtitles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kb::CaptionLine;
using kb::CaptionTrack;
using kb::CaptionWord;

kb::CaptionStyle preset(const std::string& id) {
  for (auto& s : kb::caption_style_presets()) {
    if (s.id == id) return s;
  }
  ADD_FAILURE() << id;
  return {};
}

// Splits on LF only and keeps empty lines, so positions match the file. The text has to end with a
// newline, as the subtitle text does: the step past the last LF then lands on the end and stops
// the loop.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lf = text.find('\n', i);
    out.push_back(text.substr(i, lf - i));
    i = lf + 1;
  }
  return out;
}

// Renders a track without lines. Counting from zero, the style line is number 10: seven script
// info lines, a blank one, the section name and the format line come before it.
std::string style_line(const kb::CaptionStyle& style) {
  return lines_of(kb::subtitle_text(CaptionTrack{style, {}}, 1080, 1920)).at(10);
}

// The filter includes the space after the colon, so the section's own "Format: " line and the
// style line stay out.
std::vector<std::string> dialogue(const CaptionTrack& track) {
  std::vector<std::string> out;
  for (auto& l : lines_of(kb::subtitle_text(track, 1080, 1920))) {
    if (l.starts_with("Dialogue: ")) out.push_back(l);
  }
  return out;
}

TEST(SubtitleFile, HeaderAndStyleLines) {
  // With a height of 1920 the default style gives a font size of 0.052 * 1920 = 99.84, written as
  // 100, an outline of 7.68 as 8, a shadow of 2.88 as 3 and a margin of 422.4 as 422.
  auto text = kb::subtitle_text(CaptionTrack{kb::default_caption_style("x", "X"), {}}, 1080, 1920);
  EXPECT_EQ(text,
            "[Script Info]\nScriptType: v4.00+\nPlayResX: 1080\nPlayResY: 1920\nWrapStyle: 0\n"
            "ScaledBorderAndShadow: yes\nYCbCr Matrix: TV.709\n\n[V4+ Styles]\n"
            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
            "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
            "MarginL, MarginR, MarginV, Encoding\n"
            "Style: Default,Arial,100,&H00FFFFFF,&H004DE1FF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,8,3,2,86,86,"
            "422,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n");

  struct Case {
    const char* preset;
    const char* line;
  };
  // Each preset covers another branch: "boxed" switches the border style from 1 to 3,
  // "center-stage" uses alignment 5 with no vertical margin, and "subtitle", having no highlight,
  // repeats its text colour as the secondary colour.
  const Case cases[] = {
      {"boxed",
       "Style: Default,Arial,100,&H00FFFFFF,&H004DE1FF,&H40000000,&H80000000,-1,0,0,0,100,100,0,0,3,15,3,2,"
       "86,86,422,1"},
      {"center-stage",
       "Style: Default,Arial,119,&H00FFFFFF,&H004DE1FF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,"
       "8,3,5,86,86,0,1"},
      {"subtitle",
       "Style: Default,Arial,77,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,8,3,2,"
       "86,86,230,1"},
  };
  for (const auto& c : cases) EXPECT_EQ(style_line(preset(c.preset)), c.line) << c.preset;
  // Alignment 8 is top centre in ASS, the counterpart of 2 for bottom and 5 for middle.
  auto headline = style_line(preset("headline"));
  EXPECT_TRUE(headline.ends_with(",8,86,86,230,1")) << headline;

  // A comma or a control character in the font name would break the style line apart.
  auto odd = kb::default_caption_style("x", "X");
  // Each offending character becomes one space, so the comma plus its own space, and the CR plus
  // LF, both show up as two spaces.
  odd.font = "Open Sans, Bold\r\nX\tY";
  EXPECT_TRUE(style_line(odd).starts_with("Style: Default,Open Sans  Bold  X Y,100,")) << style_line(odd);
  // NaN sizes never reach an integer conversion.
  odd.size = std::nan("");
  odd.shadow = -1;
  EXPECT_TRUE(style_line(odd).starts_with("Style: Default,Open Sans  Bold  X Y,0,")) << style_line(odd);
}

TEST(SubtitleFile, ColoursAndTimes) {
  // ASS orders colour bytes as alpha, blue, green, red, so 2a0b4a turns into 4A0B2A. Extra leading
  // hashes are dropped. Text that isn't six hex digits falls back to white but keeps the alpha it
  // was given, as the 0x40 case shows.
  EXPECT_EQ(kb::ass_colour("#2a0b4a", 0), "&H004A0B2A");
  EXPECT_EQ(kb::ass_colour("##ff0000", 0), "&H000000FF");
  EXPECT_EQ(kb::ass_colour("red", 0), "&H00FFFFFF");
  EXPECT_EQ(kb::ass_colour("#FFF", 0), "&H00FFFFFF");
  EXPECT_EQ(kb::ass_colour("#000000", 0x80), "&H80000000");
  EXPECT_EQ(kb::ass_colour("#12345g", 0x40), "&H40FFFFFF");

  struct Case {
    double t;
    const char* stamp;
  };
  // Times are rounded to centiseconds, so 0.005 becomes 0.01. Negative and NaN times become zero.
  // The huge value is held at the largest unsigned 64-bit count of centiseconds,
  // 18446744073709551615, which is the stamp shown.
  const Case cases[] = {{0, "0:00:00.00"},
                        {-2, "0:00:00.00"},
                        {61.5, "0:01:01.50"},
                        {3725.25, "1:02:05.25"},
                        {0.005, "0:00:00.01"},
                        {std::nan(""), "0:00:00.00"},
                        {1e300, "51240955760304:18:36.15"}};
  for (const auto& c : cases) EXPECT_EQ(kb::ass_time(c.t), c.stamp) << c.t;
}

TEST(SubtitleFile, WordTexts) {
  // Braces open override tags in ASS and a backslash starts an escape, so both are swapped for
  // harmless lookalikes.
  EXPECT_EQ(kb::ass_word_text("{hi}\n", false), "(hi) ");
  EXPECT_EQ(kb::ass_word_text("a\\b", false), "a/b");
  // Uppercasing follows Unicode rather than ASCII and may lengthen the word: one ß becomes two
  // letters.
  EXPECT_EQ(kb::ass_word_text("straße", true), "STRASSE");
  // The literal is split after \x01 because a hex escape would otherwise swallow the "d" that
  // follows.
  EXPECT_EQ(kb::ass_word_text("a\rb\tc\x01"
                              "d\x7f",
                              false),
            "a b c d ");
  std::vector<std::string> none;
  EXPECT_EQ(kb::join_with_spaces(none), "");
  std::vector<std::string> two{"a", "b"};
  EXPECT_EQ(kb::join_with_spaces(two), "a b");

  // No CR or LF from a word may end a dialogue line early.
  CaptionTrack track{preset("subtitle"), {CaptionLine{0, 1, {{0, 0.5, "one\r\nDialogue: 0,x"}, {0.5, 1, "two"}}}}};
  // A style without a highlight gives one event per line. If the LF survived, the rest of the word
  // would count as a second event here. The comma may stay, because the text is the last field.
  auto events = dialogue(track);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,one  Dialogue: 0,x two");
}

TEST(SubtitleFile, HighlightEvents) {
  auto style = kb::default_caption_style("x", "X");
  style.pop = 112;
  // With a highlight each word gets its own event holding the whole line. It lasts until the next
  // word starts, which closes the pause from 1.3 to 1.4; the first begins at the line's start,
  // 0.9, and the last runs to its end, 2.0.
  CaptionTrack track{style, {CaptionLine{0.9, 2.0, {{1.0, 1.3, "so"}, {1.4, 1.9, "what"}}}}};
  EXPECT_EQ(dialogue(track),
            (std::vector<std::string>{
                "Dialogue: 0,0:00:00.90,0:00:01.40,Default,,0,0,0,,{\\1c&H004DE1FF\\fscx112\\fscy112}so"
                "{\\1c&H00FFFFFF\\fscx100\\fscy100} what",
                "Dialogue: 0,0:00:01.40,0:00:02.00,Default,,0,0,0,,so {\\1c&H004DE1FF\\fscx112\\fscy112}what"
                "{\\1c&H00FFFFFF\\fscx100\\fscy100}"}));
  // At a pop of 100 the opening tag leaves the scale out, while the closing tag still resets it.
  track.style.pop = 100;
  EXPECT_EQ(dialogue(track)[0],
            "Dialogue: 0,0:00:00.90,0:00:01.40,Default,,0,0,0,,{\\1c&H004DE1FF}so"
            "{\\1c&H00FFFFFF\\fscx100\\fscy100} what");

  // Words 0.005 s apart: that event is too short to write. A last word starting after the
  // line's end has no length either. The first word's event starts with the line.
  CaptionTrack close{style,
                     {CaptionLine{0.5, 3.0, {{1.0, 1.1, "a"}, {1.2, 1.3, "b"}, {1.205, 1.3, "c"}, {3.5, 3.6, "d"}}}}};
  auto events = dialogue(close);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("Dialogue: 0,0:00:00.50,0:00:01.20,")) << events[0];
  // The last digit is left open because 1.205 has no exact binary form and may round either way.
  // This is the event of "c", which ends where "d" starts, at 3.5, although the line ends at 3.0.
  EXPECT_TRUE(events[1].starts_with("Dialogue: 0,0:00:01.2")) << events[1];
  EXPECT_NE(events[1].find(",0:00:03.50,Default,"), std::string::npos) << events[1];

  // A line without words gives no event with a highlight, an empty one without.
  CaptionTrack empty{style, {CaptionLine{0, 1, {}}}};
  EXPECT_TRUE(dialogue(empty).empty());
  empty.style.highlight.reset();
  EXPECT_EQ(dialogue(empty), std::vector<std::string>{"Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,"});
}

}  // namespace
