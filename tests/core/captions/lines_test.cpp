/*
 * Checks how timed words become caption lines and how long each line stays up. The first half
 * groups one list of words; the second uses a plan that begins inside the first word and ends
 * inside the last, which brings in relative times and clamping.
 */
#include "core/captions/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CaptionLines, GroupedByCountLengthPauseAndSentence) {
  std::vector<kb::Word> words{{0.00, 0.20, "We", {}},     {0.25, 0.60, "tried", {}},  {0.65, 0.80, "the", {}},
                              {0.85, 1.00, "new", {}},    {1.05, 1.50, "recipe", {}}, {1.55, 1.90, "twice", {}},
                              {1.95, 2.40, "today.", {}}, {3.20, 3.50, "Then", {}},   {4.20, 4.50, "later", {}},
                              {4.6, 4.7, "   ", {}}};
  auto lines = kb::group_caption_lines(words, 0, 20);
  struct Expect {
    std::vector<std::string> words;
    double start, end;
  };
  // Length forces the break before today., as recipe twice today. has 19 characters. A line
  // closely followed by another ends where that one starts (1.00 becomes 1.05); otherwise it
  // lingers 0.4 s, so today. ends at 2.80, before Then at 3.20. The blank word gives no line.
  const std::vector<Expect> want{{{"We", "tried", "the", "new"}, 0.00, 1.05},
                                 {{"recipe", "twice"}, 1.05, 1.95},
                                 {{"today."}, 1.95, 2.40 + 0.4},
                                 {{"Then"}, 3.20, 3.50 + 0.4},
                                 {{"later"}, 4.20, 4.50 + 0.4}};
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::vector<std::string> texts;
    for (const auto& w : lines[i].words) texts.push_back(w.text);
    EXPECT_EQ(texts, want[i].words) << i;
    EXPECT_EQ(lines[i].start, want[i].start) << i;
    EXPECT_DOUBLE_EQ(lines[i].end, want[i].end) << i;
  }

  // Relative times, clamped to the plan; a long first word stands alone; the last line never
  // lingers past the plan's length; lines 0.2 s apart meet.
  std::vector<kb::Word> more{
      {9.5, 10.5, "Unquestionablyyyy", {}}, {10.6, 10.8, "a", {}}, {11.0, 11.9, "b", {}}, {12.1, 13.0, "c", {}}};
  // The first word, 9.5 to 10.5, becomes 0 to 0.5, and its line reaches 0.6 to meet a. The last
  // would end at 3.0 but is cut to 12.5 - 10 = 2.5.
  auto shifted = kb::group_caption_lines(more, 10, 12.5);
  ASSERT_EQ(shifted.size(), 2u);
  EXPECT_EQ(shifted[0].words.size(), 1u);
  EXPECT_EQ(shifted[0].start, 0.0);
  EXPECT_DOUBLE_EQ(shifted[0].end, 0.6);
  EXPECT_DOUBLE_EQ(shifted[1].start, 0.6);
  EXPECT_EQ(shifted[1].end, 2.5);
  EXPECT_EQ(shifted[1].words.back().end, 2.5);
}

}  // namespace
