#include "desktop/ai/find_clips.hpp"

#include <gtest/gtest.h>

#include "core/util/files.hpp"
#include "support/fake_http.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::Provider;
using kb::json::Json;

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
      {0, 100, std::pair{0.0, 58.25}},      // snapped to 0..80, cut at the last line end within 60 s
      {-5, 1000, std::pair{0.0, 58.25}},    // clamped into the transcript first
      {11, 57, std::pair{9.85, 58.25}},     // the nearest line start and line end
      {31, 40, std::nullopt},               // 31..30: end snaps before the start
      {NAN, 40, std::nullopt},
      {40, 40, std::nullopt},
      {59, 80, std::pair{58.85, 80.25}},    // the padded end stops at the last word's end + 0.25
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

  const std::pair<double, int> scores[] = {{0, 1}, {0.5, 1}, {1.5, 2}, {99.4, 99}, {99.5, 99}, {150, 99}, {-3, 1}, {87.6, 88}};
  for (auto [given, kept] : scores)
    EXPECT_EQ(kb::place_clip({0, 19, "t", "h", given, ""}, words, lines)->score, kept) << given;
}

kb::Clip candidate(double start, double end, int score) {
  kb::Clip c;
  c.start = start;
  c.end = end;
  c.score = static_cast<std::uint8_t>(score);
  return c;
}

TEST(AiChoosing, OrderOverlapLimitAndIds) {
  auto touching = kb::choose_clips({candidate(0, 10.5, 50), candidate(10, 20, 50)});
  EXPECT_EQ(touching.size(), 2u);  // 0.5 s of overlap is allowed
  auto overlapping = kb::choose_clips({candidate(10, 20, 50), candidate(0, 10.6, 50)});
  ASSERT_EQ(overlapping.size(), 1u);
  EXPECT_EQ(overlapping[0].start, 0);  // equal scores: the earlier start first
  auto better = kb::choose_clips({candidate(0, 10.6, 40), candidate(10, 20, 60)});
  ASSERT_EQ(better.size(), 1u);
  EXPECT_EQ(better[0].score, 60);

  std::vector<kb::Clip> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(candidate(i * 20, i * 20 + 15, 10 + i));
  auto chosen = kb::choose_clips(twenty);
  ASSERT_EQ(chosen.size(), 15u);
  EXPECT_EQ(chosen[0].id, "clip-01");
  EXPECT_EQ(chosen[0].score, 29);
  EXPECT_EQ(chosen[14].id, "clip-15");
  EXPECT_EQ(chosen[14].score, 15);
}

TEST(AiTarget, Forms) {
  auto obj = kb::ai_target_from_value(Json::parse(R"({"provider":"ollama","model":" m ","base_url":null,"x":1})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->model, " m ");
  EXPECT_FALSE(obj->base_url);
  auto arr = kb::ai_target_from_value(Json::parse(R"([{"openai_compatible":null},"m","http://h"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->provider, Provider::openai_compatible);
  EXPECT_EQ(arr->base_url, "http://h");
  const char* bad[] = {R"(["ollama","m"])", R"(["ollama","m",null,1])", R"({"provider":"ollama"})",
                       R"({"model":"m"})", R"(["ollama","m",5])", R"("ollama")"};
  for (const char* b : bad) EXPECT_FALSE(kb::ai_target_from_value(Json::parse(b))) << b;
}

TEST(AiCache, KeyDependsOnProviderModelAndPromptOnly) {
  auto words = words_at({{0, 1}, {2, 3}});
  auto s = kb::ai_search_settings(std::nullopt);
  fs::path dir = "/p";
  auto key = kb::ai_cache_key(dir, Provider::openai, "gpt-6.1-sol", words, s);
  EXPECT_EQ(key.parent_path(), dir);
  EXPECT_TRUE(key.filename().string().starts_with("clips-ai-"));
  EXPECT_EQ(key.filename().string().size(), std::string("clips-ai-").size() + 24 + 5);
  EXPECT_EQ(kb::effective_model({Provider::openai, "  gpt-6.1-sol ", "http://x"}), "gpt-6.1-sol");
  EXPECT_EQ(kb::effective_model({Provider::openai, "", std::nullopt}), "gpt-6.1-sol");
  EXPECT_EQ(kb::effective_model({Provider::openai_compatible, " ", std::nullopt}), "");
  EXPECT_NE(key, kb::ai_cache_key(dir, Provider::deepseek, "gpt-6.1-sol", words, s));
  EXPECT_NE(key, kb::ai_cache_key(dir, Provider::openai, "gpt-6.1-terra", words, s));
  EXPECT_NE(key, kb::ai_cache_key(dir, Provider::openai, "gpt-6.1-sol", words, kb::ai_search_settings(" funny ")));
  EXPECT_EQ(key, kb::ai_cache_key(dir, Provider::openai, "gpt-6.1-sol", words, kb::ai_search_settings("   ")));
  EXPECT_EQ(kb::ai_search_settings(" a ").custom_prompt, " a ");  // kept as sent; the prompt trims it
}

TEST(AiRunFile, PrettyFormAndStrictReading) {
  kb::AiRun run;
  kb::Clip c;
  c.id = "clip-01";
  c.start = 1.0;
  c.end = 20.5;
  c.title = "T";
  c.hook = "H";
  c.score = 80;
  run.clips = {c};
  run.provider = Provider::gemini;
  run.model = "gemini-x";
  run.input_tokens = 1200;
  run.output_tokens = 30;
  run.cost_usd = 0.25;
  run.cached = true;
  auto text = kb::write_ai_run_cache(run);
  EXPECT_EQ(text,
            "{\n  \"clips\": [\n    {\n      \"id\": \"clip-01\",\n      \"start\": 1.0,\n      \"end\": 20.5,\n"
            "      \"title\": \"T\",\n      \"hook\": \"H\",\n      \"score\": 80,\n      \"reason\": \"\"\n    }\n  ],\n"
            "  \"provider\": \"gemini\",\n  \"model\": \"gemini-x\",\n  \"input_tokens\": 1200,\n"
            "  \"output_tokens\": 30,\n  \"cost_usd\": 0.25,\n  \"cached\": false\n}");
  auto back = kb::read_ai_run(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->model, "gemini-x");
  EXPECT_EQ(back->cost_usd, 0.25);
  EXPECT_FALSE(kb::read_ai_run(text + "x"));
  EXPECT_FALSE(kb::read_ai_run(text.substr(0, text.size() - 2)));
  EXPECT_FALSE(kb::read_ai_run(R"({"clips":[],"provider":"gemini","model":"m","input_tokens":1})"));
  EXPECT_TRUE(kb::read_ai_run(R"({"clips":[],"provider":"gemini","model":"m","input_tokens":1,"output_tokens":2})"));
  EXPECT_EQ(*kb::json::dump_compact(kb::write_ai_run(run)),
            R"({"clips":[{"id":"clip-01","start":1.0,"end":20.5,"title":"T","hook":"H","score":80,"reason":""}],)"
            R"("provider":"gemini","model":"gemini-x","input_tokens":1200,"output_tokens":30,"cost_usd":0.25,"cached":true})");
}

}  // namespace
