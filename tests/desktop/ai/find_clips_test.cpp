/*
 * Pins down how AI clip search reads its target from JSON, names its cache file and stores a
 * finished run. The cache test changes one input at a time and compares the resulting paths. The
 * run test compares the written text exactly, then reads it back and tries damaged copies.
 */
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

TEST(AiTarget, Forms) {
  // The object form ignores the unknown key x and takes a null address as absent. The model keeps
  // its spaces here; effective_model trims them later.
  auto obj = kb::ai_target_from_value(Json::parse(R"({"provider":"ollama","model":" m ","base_url":null,"x":1})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->model, " m ");
  EXPECT_FALSE(obj->base_url);
  // The array form goes by position: provider, model, address. The provider may also be an object
  // whose one key is its name.
  auto arr = kb::ai_target_from_value(Json::parse(R"([{"openai_compatible":null},"m","http://h"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->provider, Provider::openai_compatible);
  EXPECT_EQ(arr->base_url, "http://h");
  // An array needs exactly three elements, so null must stand in for a missing address; two or
  // four elements are refused.
  const char* bad[] = {R"(["ollama","m"])", R"(["ollama","m",null,1])", R"({"provider":"ollama"})",
                       R"({"model":"m"})",  R"(["ollama","m",5])",      R"("ollama")"};
  for (const char* b : bad) EXPECT_FALSE(kb::ai_target_from_value(Json::parse(b))) << b;
}

TEST(AiCache, KeyDependsOnProviderModelAndPromptOnly) {
  auto words = words_at({{0, 1}, {2, 3}});
  auto s = kb::ai_search_settings(std::nullopt);
  fs::path dir = "/p";
  auto key = kb::ai_cache_key(dir, Provider::openai, "gpt-6.1-sol", words, s);
  EXPECT_EQ(key.parent_path(), dir);
  EXPECT_TRUE(key.filename().string().starts_with("clips-ai-"));
  // Nine characters of prefix, then 24 and 5 more: 38 in all.
  EXPECT_EQ(key.filename().string().size(), std::string("clips-ai-").size() + 24 + 5);
  EXPECT_EQ(kb::effective_model({Provider::openai, "  gpt-6.1-sol ", "http://x"}), "gpt-6.1-sol");
  // A blank model falls back to the provider's default; openai_compatible has none and stays
  // empty.
  EXPECT_EQ(kb::effective_model({Provider::openai, "", std::nullopt}), "gpt-6.1-sol");
  EXPECT_EQ(kb::effective_model({Provider::openai_compatible, " ", std::nullopt}), "");
  EXPECT_NE(key, kb::ai_cache_key(dir, Provider::deepseek, "gpt-6.1-sol", words, s));
  EXPECT_NE(key, kb::ai_cache_key(dir, Provider::openai, "gpt-6.1-terra", words, s));
  EXPECT_NE(key, kb::ai_cache_key(dir, Provider::openai, "gpt-6.1-sol", words, kb::ai_search_settings(" funny ")));
  // A prompt of spaces alone counts as no prompt, so it finds the same cached run.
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
  // The cache text below still says false, while write_ai_run at the end keeps the true.
  run.cached = true;
  auto text = kb::write_ai_run_cache(run);
  EXPECT_EQ(
      text,
      "{\n  \"clips\": [\n    {\n      \"id\": \"clip-01\",\n      \"start\": 1.0,\n      \"end\": 20.5,\n"
      "      \"title\": \"T\",\n      \"hook\": \"H\",\n      \"score\": 80,\n      \"reason\": \"\"\n    }\n  ],\n"
      "  \"provider\": \"gemini\",\n  \"model\": \"gemini-x\",\n  \"input_tokens\": 1200,\n"
      "  \"output_tokens\": 30,\n  \"cost_usd\": 0.25,\n  \"cached\": false\n}");
  auto back = kb::read_ai_run(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->model, "gemini-x");
  EXPECT_EQ(back->cost_usd, 0.25);
  EXPECT_FALSE(kb::read_ai_run(text + "x"));
  // Cutting two characters removes the final newline and brace, as in a half-written file.
  EXPECT_FALSE(kb::read_ai_run(text.substr(0, text.size() - 2)));
  // Both token counts are required, whereas the next line shows that cost_usd and cached may be
  // absent.
  EXPECT_FALSE(kb::read_ai_run(R"({"clips":[],"provider":"gemini","model":"m","input_tokens":1})"));
  EXPECT_TRUE(kb::read_ai_run(R"({"clips":[],"provider":"gemini","model":"m","input_tokens":1,"output_tokens":2})"));
  EXPECT_EQ(
      *kb::json::dump_compact(kb::write_ai_run(run)),
      R"({"clips":[{"id":"clip-01","start":1.0,"end":20.5,"title":"T","hook":"H","score":80,"reason":""}],)"
      R"("provider":"gemini","model":"gemini-x","input_tokens":1200,"output_tokens":30,"cost_usd":0.25,"cached":true})");
}

}  // namespace
