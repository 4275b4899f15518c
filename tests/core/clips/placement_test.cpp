#include "core/clips/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/clips/limits.hpp"

namespace {

std::vector<kb::Word> words_at(std::initializer_list<std::pair<double, double>> spans, const char* text = "w.") {
  std::vector<kb::Word> w;
  for (auto [s, e] : spans) w.push_back({s, e, text, {}});
  return w;
}

TEST(AiPlacement, SnapsCutsDropsAndPads) {
  // Every word ends a sentence, so each word is a line.
  auto words = words_at({{0, 1}, {10, 30}, {31, 58}, {59, 61}, {62, 80}});
  auto lines = kb::group_transcript_lines(words);
  struct Case {
    double start, end;
    std::optional<std::pair<double, double>> placed;
  };
  const Case cases[] = {
      {0, 100, std::pair{0.0, 58.25}},    // snapped to 0..80, cut at the last line end within 60 s
      {-5, 1000, std::pair{0.0, 58.25}},  // clamped into the transcript first
      {11, 57, std::pair{9.85, 58.25}},   // the nearest line start and line end
      {31, 40, std::nullopt},             // 31..30: end snaps before the start
      {NAN, 40, std::nullopt},
      {40, 40, std::nullopt},
      {59, 80, std::pair{58.85, 80.25}},  // the padded end stops at the last word's end + 0.25
  };
  for (const auto& c : cases) {
    auto clip = kb::place_clip({c.start, c.end, "t", "h", 50, "r"}, words, lines);
    ASSERT_EQ(clip.has_value(), c.placed.has_value()) << c.start << ".." << c.end;
    if (clip) {
      EXPECT_DOUBLE_EQ(clip->start, c.placed->first) << c.start;
      EXPECT_DOUBLE_EQ(clip->end, c.placed->second) << c.start;
    }
  }
}

TEST(AiPlacement, SnappingRules) {
  // Lines start at 0, 10, 12 and 30 (words far apart so each is its own line).
  auto words = words_at({{0, 2}, {10, 11}, {12, 13}, {30, 50}});
  auto lines = kb::group_transcript_lines(words);
  auto start_of = [&](double s) { return kb::place_clip({s, 50, "t", "h", 50, ""}, words, lines)->start + 0.15; };
  EXPECT_DOUBLE_EQ(start_of(11.0), 10.0);  // 1.0 from 10 and 12: the earlier on a tie
  EXPECT_DOUBLE_EQ(start_of(13.9), 12.0);  // 1.9 from 12, 3.9 from 10
  EXPECT_DOUBLE_EQ(start_of(25.0), 30.0);  // no line within 4 s: nearest word start (30 vs 12)

  // One long line of words 1.5 s apart from 0 s, then a line at 40 s.
  std::vector<kb::Word> talk;
  for (int i = 0; i < 20; ++i) talk.push_back({i * 1.5, i * 1.5 + 1, i == 19 ? "end." : "w", {}});
  talk.push_back({40, 50, "x.", {}});
  auto talk_lines = kb::group_transcript_lines(talk);
  ASSERT_EQ(talk_lines.size(), 2u);
  // The clip's start is the snapped start less the 0.15 s lead-in.
  auto talk_start = [&](double s) { return kb::place_clip({s, 50, "t", "h", 50, ""}, talk, talk_lines)->start; };
  EXPECT_DOUBLE_EQ(talk_start(4.0), 0.0);    // the line start exactly 4.0 away wins over the word at 4.5
  EXPECT_DOUBLE_EQ(talk_start(4.01), 4.35);  // beyond the window: the nearest word start
  EXPECT_DOUBLE_EQ(talk_start(15.2), 14.85);
  // Exactly 9.0 s survives, 8.99 s does not.
  auto nine = words_at({{0, 9}});
  EXPECT_TRUE(kb::place_clip({0, 9, "", "", 1, ""}, nine, kb::group_transcript_lines(nine)));
  auto short_ = words_at({{0, 8.99}});
  EXPECT_FALSE(kb::place_clip({0, 9, "", "", 1, ""}, short_, kb::group_transcript_lines(short_)));
}

TEST(AiPlacement, TextsAndScores) {
  std::vector<kb::Word> words;
  for (int i = 0; i < 40; ++i) words.push_back({i * 0.5, i * 0.5 + 0.4, "word" + std::to_string(i), {}});
  auto lines = kb::group_transcript_lines(words);
  auto clip = kb::place_clip({0, 19, "  ", "", 50, "  because  "}, words, lines);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->title, "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9");
  EXPECT_EQ(clip->hook, "word0 word1 word2 word3 word4 word5 word6 word7");
  EXPECT_EQ(clip->reason, "because");
  auto long_title = kb::place_clip({0, 19, std::string(100, 'x'), "h", 50, ""}, words, lines);
  EXPECT_EQ(long_title->title, std::string(80, 'x'));

  const std::pair<double, int> scores[] = {{0, 1},     {0.5, 1},  {1.5, 2}, {99.4, 99},
                                           {99.5, 99}, {150, 99}, {-3, 1},  {87.6, 88}};
  for (auto [given, kept] : scores)
    EXPECT_EQ(kb::place_clip({0, 19, "t", "h", given, ""}, words, lines)->score, kept) << given;
}

TEST(AiPlacement, EndSnappingAndLongestSpan) {
  // One line of words 1.5 s apart ending at 29.5 s, then a line from 40 to 50 s.
  std::vector<kb::Word> talk;
  for (int i = 0; i < 20; ++i) talk.push_back({i * 1.5, i * 1.5 + 1, i == 19 ? "end." : "w", {}});
  talk.push_back({40, 50, "x.", {}});
  auto talk_lines = kb::group_transcript_lines(talk);
  auto end_of = [&](double e) { return kb::place_clip({0, e, "t", "h", 50, ""}, talk, talk_lines)->end; };
  EXPECT_DOUBLE_EQ(end_of(26.0), 29.75);   // the line end 3.5 s away, plus the 0.25 s tail
  EXPECT_DOUBLE_EQ(end_of(25.4), 25.25);   // no line end within 4 s: the nearest word end
  EXPECT_DOUBLE_EQ(end_of(24.25), 23.75);  // between two word ends: the earlier on a tie
  EXPECT_DOUBLE_EQ(end_of(46.5), 50.25);

  // A snapped span of 72 s stays whole; a longer one is cut at a line end within 60 s or dropped.
  struct Case {
    double length;
    std::optional<double> end;
  };
  const Case cases[] = {{72.0, 72.25}, {72.5, std::nullopt}};
  for (const auto& c : cases) {
    auto words = words_at({{0, c.length}});
    auto clip = kb::place_clip({0, c.length, "t", "h", 50, ""}, words, kb::group_transcript_lines(words));
    ASSERT_EQ(clip.has_value(), c.end.has_value()) << c.length;
    if (clip) {
      EXPECT_DOUBLE_EQ(clip->end, *c.end);
    }
  }
}

TEST(AiAnswer, PlacedThenChosen) {
  // Lines 0..15, 15..30, 31..58 and 60..80.
  auto words = words_at({{0, 15}, {15, 30}, {31, 58}, {60, 80}});
  const kb::RawClip answer[] = {
      {0, 15, "a", "h", 30, ""},
      {15, 30, "b", "h", 30, ""},  // its lead-in overlaps the clip before by 0.4 s: both stay
      {32, 57, "c", "h", 80, ""},
      {33, 56, "d", "h", 50, ""},  // snaps onto the same lines as "c" and scores lower
      {NAN, 10, "e", "h", 99, ""},
      {70, 75, "f", "h", 10, ""},  // no line edge within 4 s: the nearest word edges
  };
  struct Expected {
    const char* id;
    const char* title;
    double start, end;
  };
  const Expected all[] = {
      {"clip-01", "c", 30.85, 58.25},
      {"clip-02", "a", 0.0, 15.25},
      {"clip-03", "b", 14.85, 30.25},
      {"clip-04", "f", 59.85, 80.25},
  };
  auto chosen = kb::place_answer(answer, words, kb::ClipSearchSettings{}.max_clips);
  ASSERT_EQ(chosen.size(), std::size(all));
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    EXPECT_EQ(chosen[k].id, all[k].id);
    EXPECT_EQ(chosen[k].title, all[k].title);
    EXPECT_DOUBLE_EQ(chosen[k].start, all[k].start) << all[k].title;
    EXPECT_DOUBLE_EQ(chosen[k].end, all[k].end) << all[k].title;
  }
  auto two = kb::place_answer(answer, words, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].title, "a");
  EXPECT_TRUE(kb::place_answer(answer, {}, 15).empty());
}

kb::Clip candidate(double start, double end, int score) {
  kb::Clip c;
  c.start = start;
  c.end = end;
  c.score = static_cast<std::uint8_t>(score);
  return c;
}

TEST(AiChoosing, OrderOverlapLimitAndIds) {
  const std::size_t limit = kb::ClipSearchSettings{}.max_clips;
  auto touching = kb::choose_clips({candidate(0, 10.5, 50), candidate(10, 20, 50)}, limit);
  EXPECT_EQ(touching.size(), 2u);  // 0.5 s of overlap is allowed
  auto overlapping = kb::choose_clips({candidate(10, 20, 50), candidate(0, 10.6, 50)}, limit);
  ASSERT_EQ(overlapping.size(), 1u);
  EXPECT_EQ(overlapping[0].start, 0);  // equal scores: the earlier start first
  auto better = kb::choose_clips({candidate(0, 10.6, 40), candidate(10, 20, 60)}, limit);
  ASSERT_EQ(better.size(), 1u);
  EXPECT_EQ(better[0].score, 60);

  std::vector<kb::Clip> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(candidate(i * 20, i * 20 + 15, 10 + i));
  auto chosen = kb::choose_clips(twenty, limit);
  ASSERT_EQ(chosen.size(), 15u);
  EXPECT_EQ(chosen[0].id, "clip-01");
  EXPECT_EQ(chosen[0].score, 29);
  EXPECT_EQ(chosen[14].id, "clip-15");
  EXPECT_EQ(chosen[14].score, 15);
}

}  // namespace
