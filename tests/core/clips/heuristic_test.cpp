/*
 * Checks the local clip finder, which picks clips from timed words without a model. Small tests
 * pin the hook value of an opening line and the word normalising; the rest build artificial
 * transcripts with `add_line`, run `find_clips_heuristic` and check ranking, ids, spacing and
 * number of clips. The transcripts are computed from fixed formulas with no randomness, so a
 * failure can be repeated exactly.
 */
#include "core/clips/heuristic.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(HeuristicHook, FirstLineValues) {
  struct Case {
    const char* line;
    double h;
  };
  // Values add up from separate signs and can go below zero. The two "Here's" rows differ only in
  // the apostrophe, and the curly one scores 0.6 less. Quotes and spaces around "Why?" don't hide
  // its question mark.
  const Case cases[] = {
      {"So what happened next?", -0.05},
      {"Here's the thing about 3 mistakes", 0.85},
      {"Here\u2019s the thing about 3 mistakes", 0.25},
      {"Nobody talks about this", 0.25 + 0.35 + 0.1},
      {"  \"Why?\"  ", 0.25},
      {"", 0.0},
      {"because !!!", -0.4},
  };
  for (const auto& c : cases) EXPECT_NEAR(kb::heuristic::hook_value(c.line), c.h, 1e-12) << c.line;
  EXPECT_EQ(kb::heuristic::normal_form("\u201CHeLLo,\u201D"), "hello");
  // Outer curly quotes and commas are stripped, but straight apostrophes stay, even at the ends. A
  // token made of dashes alone becomes empty.
  EXPECT_EQ(kb::heuristic::normal_form("'don't'"), "'don't'");
  EXPECT_EQ(kb::heuristic::normal_form("--"), "");
}

// Words of `count` tokens spaced evenly from `start` to `end`, the last ending the line.
void add_line(std::vector<kb::Word>& words, const std::vector<std::string>& tokens, double start, double end) {
  // Each word stops 0.05 s before the next step. Two tokens from 0 to 5 give a step of 2.5 and the
  // spans 0 to 2.45 and 2.5 to 4.95.
  double step = (end - start) / static_cast<double>(tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    words.push_back(
        {start + step * static_cast<double>(k), start + step * static_cast<double>(k + 1) - 0.05, tokens[k], {}});
  }
}

std::vector<std::string> filler(int n, int seed) {
  static const char* pool[] = {"and",  "then", "we",  "kept", "going", "along",
                               "with", "it",   "for", "a",    "while", "there"};
  std::vector<std::string> out;
  // Since 7 and 12 share no factor, twelve steps in a row hit twelve different words, and the seed
  // only shifts where they begin. Seed 0 starts "and it we". The count has to be at least 1 for
  // the full stop added afterwards.
  for (int k = 0; k < n; ++k) out.push_back(pool[(k * 7 + seed) % 12]);
  out.back() += ".";
  return out;
}

TEST(HeuristicFinder, EmptyAndShortTranscripts) {
  kb::ClipSearchSettings settings;
  EXPECT_TRUE(kb::find_clips_heuristic({}, settings).empty());
  std::vector<kb::Word> words;
  add_line(words, {"Hello", "there."}, 0, 5);
  EXPECT_TRUE(kb::find_clips_heuristic(words, settings).empty());
}

TEST(HeuristicFinder, PlantedHookRanksFirstAndIdsFollowOrder) {
  std::vector<kb::Word> words;
  double t = 0;
  // Twelve minutes of unremarkable speech with one planted hook in the middle.
  for (int line = 0; line < 160; ++line) {
    // The planted block has 1.3 s of silence on both sides, against 0.15 s between ordinary lines,
    // which gives it clear edges.
    if (line == 80) {
      add_line(words,
               {"Here's", "the", "secret", "nobody", "talks", "about:", "3", "huge", "mistakes", "everyone", "makes?"},
               t + 1.2, t + 5.2);
      t += 5.2;
      for (int k = 0; k < 6; ++k) {
        add_line(words, {"Honestly,", "it", "is", "the", "biggest", "mistake", "and", "it", "costs", "money."}, t + 0.1,
                 t + 4.1);
        t += 4.1;
      }
      t += 1.2;
      continue;
    }
    add_line(words, filler(11, line), t + 0.05, t + 4.4);
    t += 4.45;
  }
  auto clips = kb::find_clips_heuristic(words, {});
  ASSERT_GE(clips.size(), 5u);
  EXPECT_EQ(clips[0].hook, "Here's the secret nobody talks about: 3 huge mistakes everyone makes?");
  // The title is the hook cut after a whole word, with an ellipsis for the rest.
  EXPECT_EQ(clips[0].title, "Here's the secret nobody talks about: 3 huge mistakes\u2026");
  EXPECT_EQ(clips[0].reason, "Local heuristic: hook strength, clean boundaries, pacing");
  for (std::size_t k = 0; k < clips.size(); ++k) {
    EXPECT_EQ(clips[k].id, (k < 9 ? "clip-0" : "clip-") + std::to_string(k + 1));
    EXPECT_GE(clips[k].score, 1);
    EXPECT_LE(clips[k].score, 99);
    EXPECT_GE(clips[k].end - clips[k].start, 15.0);
    if (k) {
      EXPECT_TRUE(clips[k - 1].score > clips[k].score ||
                  (clips[k - 1].score == clips[k].score && clips[k - 1].start <= clips[k].start));
    }
    for (std::size_t m = 0; m < k; ++m) {
      // Clips carry a lead-in of 0.15 s and a tail of 0.25 s. Taking these off compares the speech
      // itself, so padding alone may overlap.
      EXPECT_FALSE(clips[m].end - 0.25 > clips[k].start + 0.15 && clips[k].end - 0.25 > clips[m].start + 0.15)
          << "clips overlap";
    }
  }
  // Deterministic.
  auto again = kb::find_clips_heuristic(words, {});
  ASSERT_EQ(again.size(), clips.size());
  for (std::size_t k = 0; k < clips.size(); ++k) EXPECT_EQ(again[k].start, clips[k].start);
}

TEST(HeuristicFinder, TargetCountFollowsLength) {
  // One line every 20 s, each a 16 s window of its own, over the given video length.
  auto count_for = [](double minutes) {
    // The tokens are unique across the whole transcript, so no window repeats another's words.
    std::vector<kb::Word> words;
    int n = static_cast<int>(minutes * 3);
    for (int k = 0; k < n; ++k) {
      std::vector<std::string> tokens;
      for (int m = 0; m < 40; ++m) tokens.push_back("w" + std::to_string(k) + "x" + std::to_string(m));
      tokens.back() += ".";
      add_line(words, tokens, k * 20.0, k * 20.0 + 16.0);
    }
    // The last line would end about 4 s early. Stretching its last word makes the transcript
    // exactly as long as asked.
    words.back().end = minutes * 60;
    return kb::find_clips_heuristic(words, {}).size();
  };
  // The counts fit one clip per four minutes, held between 5 and 15: 40 minutes give 10, while 8
  // minutes are raised to 5 and 180 are cut to 15.
  EXPECT_EQ(count_for(8), 5u);
  EXPECT_EQ(count_for(20), 5u);
  EXPECT_EQ(count_for(40), 10u);
  EXPECT_EQ(count_for(60), 15u);
  EXPECT_EQ(count_for(180), 15u);
}

TEST(HeuristicFinder, StartClampsAtZeroAndEndRunsPastTheLastWord) {
  std::vector<kb::Word> words;
  add_line(words, {"Why", "does", "nobody", "tell", "you", "this", "one", "simple", "thing?"}, 0.05, 20);
  auto clips = kb::find_clips_heuristic(words, {});
  ASSERT_EQ(clips.size(), 1u);
  // The first word starts at 0.05, so the 0.15 s lead-in would reach below zero.
  EXPECT_EQ(clips[0].start, 0.0);
  EXPECT_EQ(clips[0].end, words.back().end + 0.25);
}

}  // namespace
