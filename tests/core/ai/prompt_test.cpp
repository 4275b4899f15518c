/*
 * Checks both ends of the clip search: the prompt built from timed words and settings, and the
 * reader that turns the model's JSON answer into raw clips. The prompt tests compare system text,
 * transcript and answer schema with literals kept here, so one changed character on either side
 * fails them. The reader test pairs JSON texts with the exact error expected, or with none, then
 * looks at the values read from a list that mixes the accepted clip shapes.
 */
#include "core/ai/prompt.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace {

using kb::json::Json;

const char* const kSystemText =
    "You are an expert short-form video editor. From a long-form video transcript you pick the moments that will "
    "work best as standalone TikTok, Instagram Reels and YouTube Shorts clips.\n"
    "\n"
    "What makes a good clip:\n"
    "- It stands on its own. A viewer with no context understands it. It does not open with a reference to something "
    "said earlier (\"as I said\", \"that's why\", \"and so\").\n"
    "- It opens with a hook in the first three seconds: a bold claim, a question, a surprising number, tension or a "
    "strong emotion.\n"
    "- It ends on a complete thought, a punchline or a payoff, never mid-sentence.\n"
    "- It has one clear idea, story or insight.\n"
    "\n"
    "Rules:\n"
    "- Each clip is between 15 and 60 seconds long; around 35 seconds is ideal.\n"
    "- Clips must not overlap.\n"
    "- Return between 5 and 15 clips, ordered from best to worst. Return fewer only if the transcript genuinely has "
    "fewer good moments.\n"
    "- Use the transcript's timestamps: each line starts with its start time in seconds. Start a clip at the start "
    "time of a line. End it at the start time of the first line after the clip.\n"
    "- score is a calibrated 0-99 prediction of how well the clip will perform. Most clips land between 40 and 80; "
    "reserve 90+ for exceptional moments.\n"
    "- Write title, hook and reason in the transcript's language.";

// Object keys stand in sorted order at each level, since the schema is dumped with
// KeyOrder::sorted. The required list is an array and keeps its own order, start before end.
const char* const kSchemaText =
    R"({"additionalProperties":false,"properties":{"clips":{"items":{"additionalProperties":false,"properties":{)"
    R"("end":{"description":"End time in seconds: the start time of the first line after the clip, or the end of the last line","type":"number"},)"
    R"("hook":{"description":"The opening line of the clip as spoken","type":"string"},)"
    R"("reason":{"description":"One sentence on why this clip works","type":"string"},)"
    R"("score":{"description":"Predicted virality from 0 to 99","type":"integer"},)"
    R"("start":{"description":"Start time in seconds, copied from the transcript line where the clip begins","type":"number"},)"
    R"("title":{"description":"Short, punchy title for the clip, at most 60 characters","type":"string"}},)"
    R"("required":["start","end","title","hook","score","reason"],"type":"object"},"type":"array"}},)"
    R"("required":["clips"],"type":"object"})";

// The times test rounding to one decimal: 12.25 and 12.75 are exact ties in binary and go to the
// even digit, 12.2 and 12.8, while 12.35 is stored slightly below its decimal value and gives
// 12.3. The last three words are only 0.05 s apart, so it is the sentence end that puts them on
// separate lines.
std::vector<kb::Word> sample_words() {
  return {{0.0, 0.4, "Hello", {}},
          {0.5, 0.9, "there.", {}},
          {12.25, 12.3, "Why?", {}},
          {12.35, 12.7, "Because.", {}},
          {12.75, 13.04, "Done.", {}}};
}

TEST(ClipPrompt, TextsAndSchemaByteForByte) {
  kb::ClipSearchSettings settings;
  settings.custom_prompt = "  funny bits \n";
  auto words = sample_words();
  auto prompt = kb::build_clip_prompt(words, settings);
  EXPECT_EQ(prompt.system_text, kSystemText);
  EXPECT_EQ(prompt.user_text,
            "Transcript (each line: start time in seconds, then the words spoken):\n\n0.0 Hello there.\n12.2 Why?\n"
            "12.3 Because.\n12.8 Done.\n13.0 [end of video]\n\nThe creator added these preferences. Follow them when "
            "choosing clips:\nfunny bits\n");
  EXPECT_EQ(*kb::json::dump_compact(prompt.answer_schema, kb::json::KeyOrder::sorted), kSchemaText);
  EXPECT_EQ(prompt.schema_name, "clips");
  EXPECT_EQ(prompt.output_token_limit, 16000u);
}

TEST(ClipPrompt, NumbersIgnoreTheLocaleAndTiesGoToEven) {
  // GTK sets the user's locale; a comma-decimal one must not change a byte.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because setlocale may reuse the storage behind the returned pointer on its next call.
  std::string saved = old ? old : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  kb::ClipSearchSettings settings;
  settings.min_seconds = 14.5;    // tie: 14
  settings.max_seconds = 60.5;    // tie: 60
  settings.ideal_seconds = 35.6;  // 36
  // Nothing is left of this after trimming, so the preferences section is dropped and the text
  // ends at the end marker.
  settings.custom_prompt = " \t\n";
  auto prompt = kb::build_clip_prompt(sample_words(), settings);
  // The locale is process-wide, so it is put back before the checks; the prompt is already built
  // by then.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_NE(prompt.system_text.find("between 14 and 60 seconds long; around 36 seconds"), std::string::npos);
  EXPECT_TRUE(prompt.user_text.ends_with("13.0 [end of video]\n"));

  // Without words there is no last end time, and the end marker is left out too.
  auto empty = kb::build_clip_prompt({}, kb::ClipSearchSettings{});
  EXPECT_EQ(empty.user_text, "Transcript (each line: start time in seconds, then the words spoken):\n\n");
}

TEST(ClipsAnswer, ReadingRules) {
  struct Case {
    const char* answer;
    const char* error;  // null: reads
  };
  // An object may carry unknown members, and an array is read by position. The outer array must
  // hold exactly one element, the clip list, so [] is too short and [[],[]] too long. In a clip
  // object start and end are required, while title and score may be absent but not null.
  const Case cases[] = {
      {R"({"clips":[],"note":{"x":1}})", nullptr},
      {R"([[{"start":1,"end":2}]])", nullptr},
      {R"({"other":1})", "missing field `clips`"},
      {R"([])", "invalid length 0, expected struct RawClips with 1 element"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
      {R"("clips")", "invalid type: string \"clips\", expected struct RawClips"},
      {R"({"clips":{}})", "invalid type: map, expected a sequence"},
      {R"({"clips":[{"start":1,"end":2},{"end":3}]})", "missing field `start`"},
      {R"({"clips":[{"start":1}]})", "missing field `end`"},
      {R"({"clips":[[1]]})", "invalid length 1, expected struct RawClip with 6 elements"},
      {R"({"clips":[[1,2,"t","h",5,"r",7]]})", "invalid length 7, expected fewer elements in array"},
      {R"({"clips":[{"start":"12.5","end":20}]})", "invalid type: string \"12.5\", expected f64"},
      {R"({"clips":[{"start":1,"end":2,"title":null}]})", "invalid type: null, expected a string"},
      {R"({"clips":[{"start":1,"end":2,"score":null}]})", "invalid type: null, expected f64"},
      {R"({"clips":[7]})", "invalid type: integer `7`, expected struct RawClip"},
  };
  for (const auto& c : cases) {
    auto r = kb::read_raw_clips(Json::parse(c.answer));
    if (!c.error) {
      EXPECT_TRUE(r) << c.answer << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error(), c.error) << c.answer;
    }
  }
  // Three shapes in one list. The object has no title, which reads as empty, and its fractional
  // score is kept although the schema asks for an integer. The six-element array follows start,
  // end, title, hook, score, reason, so 70 is the score. The two-element array stops after end,
  // which leaves the hook empty.
  auto full = kb::read_raw_clips(
      Json::parse(R"({"clips":[{"start":1,"end":20,"score":87.6,"x":[1]},[3,40,"T","H",70,"R"],[50,80]]})"));
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->clips.size(), 3u);
  EXPECT_EQ(full->clips[0].score, 87.6);
  EXPECT_EQ(full->clips[0].title, "");
  EXPECT_EQ(full->clips[1].reason, "R");
  EXPECT_EQ(full->clips[1].score, 70.0);
  EXPECT_EQ(full->clips[2].end, 80.0);
  EXPECT_EQ(full->clips[2].hook, "");
}

}  // namespace
