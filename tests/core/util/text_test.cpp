#include "core/util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/util/unicode.hpp"

namespace {

TEST(Utf8, EachMaximalIllFormedPartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", r},  // a replacement character is itself valid
      {"a\xC3", "a" + r},   // cut short at the end
      {"\xE2\x82"
       "b",
       r + "b"},  // a truncated three-byte form is one part
      {"\xF0\x9F\x98"
       "a",
       r + "a"},
      {"\xC0\xAF", r + r},  // overlong
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80x\xFF", r + "x" + r},           // stray continuation, impossible byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kb::text::lossy_utf8(c.bytes), c.lossy) << c.bytes;
    EXPECT_EQ(kb::text::valid_utf8(c.bytes), c.lossy == c.bytes) << c.bytes;
  }
}

TEST(Utf8, CutsNeverSplitACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a, e-acute, euro sign
  EXPECT_EQ(kb::text::cut_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(kb::text::cut_chars(text, 9), text);
  // No-break, ideographic and line-separator spaces count as white space; a joiner does not.
  EXPECT_EQ(kb::unicode::trim_white_space("\xC2\xA0\xE3\x80\x80 x y\t\xE2\x80\xA8"), "x y");
  EXPECT_EQ(kb::unicode::trim_white_space("\xE2\x80\x8Dx"), "\xE2\x80\x8Dx");
}

// Outside input in a message shows what would move, colour, reorder or hide the text around it.
TEST(TextEcho, ControlAndInvisibleCharactersShowAsSomethingVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[2J", "\u241B[2J"},
      {std::string("a\0b", 3), "a\u2400b"},
      {"line\r\nnext\x7f", "line\u240D\u240Anext\u2421"},
      {"\u0085", "\uFFFD"},
      {"evil\u202Egpj.mp4", "evil<U+202E>gpj.mp4"},
      {"one\u2028two\u2029", "one<U+2028>two<U+2029>"},
      {"zero\u200Bwidth\uFEFF", "zero<U+200B>width<U+FEFF>"},
      {"caf\u00E9 \u65E5\u672C \U0001F600", "caf\u00E9 \u65E5\u672C \U0001F600"},
  };
  for (const auto& [input, shown] : cases) {
    EXPECT_EQ(kb::text::echo(input), shown) << input;
    EXPECT_EQ(kb::text::visible(input), shown) << input;
  }
  // Only echo cuts: a whole path stays whole.
  const std::string long_path = "/" + std::string(300, 'a');
  EXPECT_EQ(kb::text::echo(long_path), long_path.substr(0, 200) + "\u2026");
  EXPECT_EQ(kb::text::visible(long_path), long_path);
}

TEST(WordKey, SpellingsOfOneWordMeetInOneKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"Don't,", "dont"},
      {"\u201CHeLLo\u201D", "hello"},  // curly quotes are not letters
      {"\u00C9COLE!", "\u00E9cole"},   // lower-cased beyond ASCII
      {"3rd", "3rd"},
      {"\u00BD", "\u00BD"},  // a number that is not a digit still counts
      {"--", ""},
      {"e\xC3", "e"},  // an invalid byte is no letter
  };
  for (auto [token, key] : cases) EXPECT_EQ(kb::text::word_key(token), key) << token;
}

}  // namespace
