/*
 * Checks how clips are read from JSON and written back. One test runs a table of single clips
 * through the value reader and compares the exact error texts; the other reads a whole list from
 * text, writes it in its pretty and compact forms, and then tries malformed lists. Together they
 * pin which inputs are tolerated and what the writers make of them.
 */
#include "core/clips/clip.hpp"

#include <gtest/gtest.h>

namespace {

using kb::json::Json;

TEST(ClipReader, AcceptedAndRejectedForms) {
  struct Case {
    const char* json;
    const char* error;  // prefix; null when it reads
  };
  // A clip reads from an object or from an array in field order, and `reason` may be missing from
  // both. Unknown keys are ignored, but surplus array elements are not. Whole numbers are fine for
  // the times, while the score has to be an integer from 0 to 255, so even 87.0 is refused.
  const Case cases[] = {
      {R"({"id":"c","start":1,"end":2.5,"title":"t","hook":"h","score":0})", nullptr},
      {R"({"id":"c","start":1,"end":2,"title":"t","hook":"h","score":255,"reason":"r","x":[1]})", nullptr},
      {R"(["c",1,2,"t","h",7])", nullptr},
      {R"(["c",1,2,"t","h",7,"r"])", nullptr},
      {R"(["c",1,2,"t","h"])", "invalid length 5, expected struct Clip with 7 elements"},
      {R"(["c",1,2,"t","h",7,"r",8])", "invalid length 8, expected fewer elements in array"},
      {R"({"id":"c","start":1,"end":2,"title":"t","hook":"h","score":87.0})",
       "invalid type: floating point `87.0`, expected u8"},
      {R"({"id":"c","start":1,"end":2,"title":"t","hook":"h","score":300})",
       "invalid value: integer `300`, expected u8"},
      {R"({"id":"c","start":1,"end":2,"title":"t","hook":"h","score":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"id":"c","start":"1","end":2,"title":"t","hook":"h","score":1})",
       "invalid type: string \"1\", expected f64"},
      {R"({"id":null,"start":1,"end":2,"title":"t","hook":"h","score":1})", "invalid type: null, expected a string"},
      {R"({"id":"c","start":1,"end":2,"title":"t","score":1})", "missing field `hook`"},
      {R"("clip")", "invalid type: string \"clip\", expected struct Clip"},
  };
  for (const auto& c : cases) {
    // As a command reads its clip argument.
    auto r = kb::json::read<kb::Clip>(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  EXPECT_EQ(kb::clips_from_value(Json::parse("{}")).error(), "invalid type: map, expected a sequence");
}

TEST(ClipWriter, PrettyFileAndCompactFieldRoundTrip) {
  // The whole number 12 comes back as 12.0, the unknown key is dropped and the missing reason is
  // written as an empty string.
  auto list =
      kb::read_clip_list(R"([{"id":"clip-01","start":12,"end":47.05,"title":"T","hook":"H","score":87,"extra":1}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(kb::write_clip_list_pretty(*list),
            "[\n  {\n    \"id\": \"clip-01\",\n    \"start\": 12.0,\n    \"end\": 47.05,\n    \"title\": \"T\",\n"
            "    \"hook\": \"H\",\n    \"score\": 87,\n    \"reason\": \"\"\n  }\n]");
  EXPECT_EQ(kb::write_clip_list_pretty({}), "[]");
  EXPECT_EQ(*kb::json::dump_compact(kb::write_clips_field(*list)),
            R"([{"id":"clip-01","start":12.0,"end":47.05,"title":"T","hook":"H","score":87,"reason":""}])");
  // A repeated key is an error rather than the last one winning. Only the start of the message is
  // compared, which leaves the column open.
  auto dup = kb::read_clip_list(R"([{"id":"a","id":"b","start":1,"end":2,"title":"t","hook":"h","score":1}])");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `id` at line 1 column")) << dup.error();
  // Text after the closing bracket makes the whole list fail.
  EXPECT_FALSE(kb::read_clip_list("[] x"));
}

}  // namespace
