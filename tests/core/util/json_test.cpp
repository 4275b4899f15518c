/*
 * Checks how JSON text becomes a C++ struct and how values become text again, using a small sample
 * struct whose field table drives both directions. Parsing keeps repeated keys in the value, and
 * the lookup or record reading that comes later decides whether a repeat is an error. Errors found
 * while working from text carry a line and column; a value read on its own has none to give. The
 * remaining tests pin exact output, number range, key order and the nesting limit.
 */
#include "core/util/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kb::json::Json;

struct Sample {
  bool flag = false;
  std::string name;
  // The range is 0 to 255: 256 and -1 are refused instead of wrapping, 87.0 is refused as not an
  // integer, and null is accepted.
  std::optional<std::uint8_t> score;
  // A default other than zero lets a test tell a field that was left alone from one that was
  // zeroed.
  double start = 1.5;
};

}  // namespace

// Ties each JSON key to a member. The order of the tuple is also the order of elements in the
// array form and of keys in written output, so moving an entry changes both. Only the name must be
// present; the other fields may be missing and keep their defaults.
template <>
struct kb::json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::make_tuple(field("flag", &Sample::flag), required("name", &Sample::name),
                                                 field("score", &Sample::score), field("start", &Sample::start));
};

namespace {

TEST(StrictRecordReader, AcceptsAndRejectsByTheRules) {
  struct Case {
    const char* text;
    const char* error;  // null: reads
  };
  // In array form elements go by position: ["a"] fails on the boolean because "a" lands on the
  // first field. Two elements are enough, since the required name is second; one is too few, and
  // five exceed the four fields. Columns count from 1 and point at the closing quote of the
  // repeated key, so the second "name" ends at column 18.
  const Case cases[] = {
      {R"({"name":"a"})", nullptr},
      {R"({"name":"a","unknown":[1,{"x":2}]})", nullptr},
      {R"(["a"])", "invalid type: string \"a\", expected a boolean"},
      {R"([true,"a"])", nullptr},
      {R"([true,"a",7,2.0,"extra"])", "invalid length 5, expected fewer elements in array"},
      {R"([true])", "invalid length 1, expected struct Sample with 4 elements"},
      {R"({})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      // A key the record does not read may repeat, whatever it holds; one it reads may not.
      {R"({"meta":1,"name":"a","meta":{"x":[1]},"meta":null})", nullptr},
      {R"({"name":"a","unknown":{"k":1,"k":2}})", nullptr},
      {"{\"meta\":{\"k\":1,\"k\":2},\n \"name\":\"a\",\"meta\":2,\"start\":1,\"start\":2}",
       "duplicate field `start` at line 2 column 38"},
      {R"({"name":"a","flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"a","flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"name":"a","score":87.0})", "invalid type: floating point `87.0`, expected u8"},
      {R"({"name":"a","score":256})", "invalid value: integer `256`, expected u8"},
      {R"({"name":"a","score":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"name":"a","score":null})", nullptr},
      {"{\"name\":\"a\"}\n  \t", nullptr},
      {"{\"name\":\"a\"}\nmore", "syntax error while parsing value"},
      {"3", "invalid type: integer `3`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = kb::json::read_text<Sample>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Only the start is compared, so a row may leave out whatever follows, such as the position.
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
    }
  }
}

TEST(StrictRecordReader, RepeatedKeysStayInTheValueForTheReaderToJudge) {
  auto parsed = kb::json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(parsed) << parsed.error();
  // Both entries, in text order: writing the value back gives the same text.
  EXPECT_EQ(kb::json::dump_compact(*parsed).value_or(""), R"({"a":1,"b":2,"a":3})");
  // The lookup has three outcomes: an error for a repeated key, a pointer to the value, or a null
  // pointer for an absent key. Callers must test both the result and the pointer before
  // dereferencing twice.
  auto a = kb::json::find_field(*parsed, "a");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "duplicate field `a`");
  auto b = kb::json::find_field(*parsed, "b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, 2);
  auto absent = kb::json::find_field(*parsed, "c");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, nullptr);
  // A value read on its own (not from text) has no position to give.
  auto r = kb::json::read<Sample>(*kb::json::parse(R"({"name":"x","start":1,"start":2})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `start`");
}

TEST(StrictRecordReader, ValuesBuiltInCodeReadLikeParsedOnes) {
  Json built = {{"name", "a"}, {"score", 80}};  // 80 is stored as a signed integer here
  auto r = kb::json::read<Sample>(built);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->score, 80);
  // A negative number built in code meets the same range check as a parsed one.
  EXPECT_FALSE(kb::json::read<Sample>(Json{{"name", "a"}, {"score", -1}}));
}

TEST(StrictRecordReader, ArrayFormFillsFieldsInOrderAndDefaultsTheRest) {
  auto r = kb::json::read_text<Sample>(R"([true,"clip",42])");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->name, "clip");
  EXPECT_EQ(r->score, 42);
  EXPECT_EQ(r->start, 1.5);
}

TEST(JsonWriter, PrettyFormAndNumbers) {
  Sample s{true, "x\n\"y\"", std::nullopt, 12.0};
  auto text = kb::json::dump_pretty(kb::json::write(s));
  ASSERT_TRUE(text);
  // An empty optional is written as null, not left out, and 12.0 keeps its decimal point so that
  // it still reads as floating point.
  EXPECT_EQ(*text, "{\n  \"flag\": true,\n  \"name\": \"x\\n\\\"y\\\"\",\n  \"score\": null,\n  \"start\": 12.0\n}");
  EXPECT_EQ(*kb::json::dump_pretty(Json::array()), "[]");
  EXPECT_EQ(*kb::json::dump_compact(Json::parse(R"({"a":[1,2.5,{}]})")), R"({"a":[1,2.5,{}]})");

  const std::pair<double, const char*> numbers[] = {{0.1, "0.1"},   {1.0, "1.0"},     {-3.0, "-3.0"}, {1e-7, "1e-7"},
                                                    {1e21, "1e21"}, {12.25, "12.25"}, {0.0, "0.0"}};
  for (auto [value, text] : numbers) EXPECT_EQ(kb::json::format_double(value), text);
  // JSON has no form for NaN.
  EXPECT_EQ(*kb::json::dump_compact(Json(std::nan(""))), "null");
  // The float must be shortened as a float: widened to double first, 0.9f would print as roughly
  // 0.89999998.
  EXPECT_EQ(*kb::json::dump_compact(kb::json::write(0.9f)), "0.9");
}

TEST(JsonWriter, RefusesInvalidUtf8) {
  EXPECT_FALSE(kb::json::dump_compact(Json(std::string("bad \xff"))));
  EXPECT_TRUE(kb::json::dump_compact(Json(std::string("ok \xc3\xa9"))));
}

// Bytes must compare as unsigned: the accented key starts with 0xC3, which would sort before "A"
// (0x41) if taken as a signed char.
TEST(JsonWriter, SortedModeOrdersKeysByByteAtEveryLevel) {
  Json v = Json::object();
  v["b"] = Json::array({Json{{"z", 1}, {"a", 2}}});
  v["\xc3\xa9"] = 1;  // above every ASCII key
  v["a"] = Json{{"y", true}, {"B", nullptr}};
  v["A"] = 0;
  EXPECT_EQ(*kb::json::dump_compact(v, kb::json::KeyOrder::sorted),
            "{\"A\":0,\"a\":{\"B\":null,\"y\":true},\"b\":[{\"a\":2,\"z\":1}],\"\xc3\xa9\":1}");
  // The default keeps insertion order.
  EXPECT_TRUE(kb::json::dump_compact(v)->starts_with("{\"b\":"));
}

TEST(JsonParser, RepeatsAllowedOnlyInsideTheNamedTopLevelMaps) {
  auto ok = kb::json::parse(R"({"models":{"a":"1","b":"x","a":"2"},"other":1})", {"models", "base_urls"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["models"]["a"], "2");
  // Three entries went in and two remain, so the later "a" replaced the earlier one.
  EXPECT_EQ((*ok)["models"].size(), 2u);
  // Everywhere else a repeated key stays twice, for its reader to refuse.
  struct Case {
    const char* text;
    const char* pointer;  // the object holding the repeat
  };
  const Case kept[] = {
      {R"({"models":{},"models":{}})", ""},                      // the top level itself
      {R"({"other":{"a":1,"a":2}})", "/other"},                  // another map
      {R"({"models":{"deep":{"a":1,"a":2}}})", "/models/deep"},  // deeper inside the map
      {R"({"x":[{"models":{"a":1,"a":2}}]})", "/x/0/models"},    // a member of the same name lower down
  };
  for (const auto& c : kept) {
    auto parsed = kb::json::parse(c.text, {"models", "base_urls"});
    ASSERT_TRUE(parsed) << c.text;
    const Json& object = parsed->at(Json::json_pointer(c.pointer));
    // In each row the first key is the repeated one, so a failed lookup shows that both entries
    // were kept. An absent key would give a null pointer, not a failure.
    auto key = object.begin().key();
    EXPECT_FALSE(kb::json::find_field(object, key)) << c.text;
  }
  EXPECT_FALSE(kb::json::parse(R"({"models":{"a":1,"a":2}} trailing)", {"models", "base_urls"}));
}

}  // namespace

namespace {

// The largest double is about 1.8e308, so 1e400 has to fail instead of turning into infinity.
TEST(StrictJsonParse, NumbersBeyondDoubleRangeAreReadingErrors) {
  const char* texts[] = {"1e400", R"({"onboarded":1e400})", "[0,-1e400]", R"({"a":{"b":[1E+999]}})"};
  for (const char* text : texts) {
    auto r = kb::json::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().starts_with("number overflow parsing")) << text << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
  auto record = kb::json::read_text<Sample>(R"({"name":"a","start":1e400})");
  ASSERT_FALSE(record.has_value());
}

}  // namespace

namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(StrictJsonParse, NestingDeeperThanTheLimitIsAReadingError) {
  // The texts and columns below are worked out for 512; a changed limit stops the build here until
  // they are redone.
  static_assert(kb::json::kMaxDepth == 512);
  ASSERT_TRUE(kb::json::parse(nested(512)).has_value());
  std::string objects;
  for (int i = 0; i < 512; ++i) objects += R"({"a":)";
  objects += "1" + std::string(512, '}');
  ASSERT_TRUE(kb::json::parse(objects).has_value());
  // A value at the limit still writes.
  EXPECT_TRUE(kb::json::dump_compact(*kb::json::parse(nested(512))).has_value());

  struct Case {
    std::string text;
    const char* error;
  };
  // The reported column is that of the bracket opening level 513. In the second row one "["
  // precedes 512 objects of five characters each, so the last "{" stands at 1 + 511 * 5 + 1 =
  // 2557.
  const Case cases[] = {
      {nested(513), "nesting deeper than 512 levels at line 1 column 513"},
      {"[" + objects + "]", "nesting deeper than 512 levels at line 1 column 2557"},
      // Brackets inside strings are not levels.
      {R"(["[[{", )" + nested(512) + "]", "nesting deeper than 512 levels at line 1 column 520"},
      {R"({"cmd":"app_state","args":{"x":)" + nested(100000) + "}}",
       "nesting deeper than 512 levels at line 1 column 542"},
      // Refused before the rest is read: a deep text that is also cut short gives the depth.
      {std::string(100000, '['), "nesting deeper than 512 levels at line 1 column 513"},
  };
  for (const auto& c : cases) {
    auto r = kb::json::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error(), c.error);
    // Naming a map where repeats are allowed must not lift the depth limit inside it.
    auto lenient = kb::json::parse(c.text, {"args"});
    ASSERT_FALSE(lenient.has_value());
    EXPECT_EQ(lenient.error(), c.error);
  }
  EXPECT_FALSE(kb::json::read_text<std::vector<Json>>(nested(100000)).has_value());
}

}  // namespace
