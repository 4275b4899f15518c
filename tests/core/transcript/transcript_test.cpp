/*
 * Fixes the JSON form of a transcript and the rules for turning its words into text. The writer's
 * output is compared byte for byte and read back, the reader gets accepted and refused inputs both
 * as text and as a file, and file writes are checked for their temporary name and for what a
 * failure leaves behind. The later tests use hand-made word lists, with times in seconds, to check
 * how texts are joined, where a sentence ends, how words form lines and which words fall in a time
 * range.
 */
#include "core/transcript/transcript.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::Transcript;
using kb::Word;

// Makes a word without a confidence, a field that the writer then leaves out instead of writing
// null.
Word w(double start, double end, std::string text) { return Word{start, end, std::move(text), std::nullopt}; }

TEST(Transcript, WriterLayoutAndRoundTrip) {
  Transcript t;
  t.language = "en";
  t.words = {Word{0, 0.5, "Hello,", 0.9f}, w(0.5, 1.25, "w\u00f6rld \"q\"\t\x01")};
  // The confidence must come out as 0.9, although 0.9f widened to a double would print as
  // 0.8999999761581421. Whole numbers keep a decimal part, as in 0.0. The letter outside ASCII is
  // written as it is, while quotes, the tab and the control character are escaped.
  const std::string expected =
      "{\n"
      "  \"language\": \"en\",\n"
      "  \"words\": [\n"
      "    {\n"
      "      \"start\": 0.0,\n"
      "      \"end\": 0.5,\n"
      "      \"text\": \"Hello,\",\n"
      "      \"confidence\": 0.9\n"
      "    },\n"
      "    {\n"
      "      \"start\": 0.5,\n"
      "      \"end\": 1.25,\n"
      "      \"text\": \"w\u00f6rld \\\"q\\\"\\t\\u0001\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(kb::write_transcript(t), expected);

  auto back = kb::read_transcript(expected);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->language, "en");
  ASSERT_EQ(back->words.size(), 2u);
  EXPECT_EQ(back->words[0].confidence, 0.9f);
  EXPECT_EQ(back->words[1].text, t.words[1].text);
  EXPECT_EQ(kb::write_transcript(*back), expected);

  // Without a language the field is absent, and an empty list stays on one line.
  Transcript empty;
  EXPECT_EQ(kb::write_transcript(empty), "{\n  \"words\": []\n}");
  Transcript odd;
  // JSON has no NaN, so it is written as null. Small numbers use an exponent without padding:
  // 1e-7, not 1e-07.
  odd.words = {Word{std::numeric_limits<double>::quiet_NaN(), 1e-7, "x", std::nullopt}};
  EXPECT_EQ(
      kb::write_transcript(odd),
      "{\n  \"words\": [\n    {\n      \"start\": null,\n      \"end\": 1e-7,\n      \"text\": \"x\"\n    }\n  ]\n}");
}

TEST(Transcript, FileRoundTripIsByteIdentical) {
  kb::test::TempDir dir;
  auto path = dir / "transcript.json";
  Transcript t;
  t.language = "de";
  // Multiples of 0.31 mostly have no exact binary form, so a digit lost in writing or reading
  // would change the bytes of the second file. Each third word, from i = 0, has no confidence; the
  // others run up to 49 / 49 = 1.
  for (int i = 0; i < 50; ++i) {
    t.words.push_back(Word{i * 0.31, i * 0.31 + 0.2, "wort" + std::to_string(i),
                           i % 3 ? std::optional<float>(static_cast<float>(i) / 49.0f) : std::nullopt});
  }
  ASSERT_TRUE(kb::write_transcript_file(path, t));
  EXPECT_FALSE(fs::exists(dir / "transcript.json.tmp"));
  auto first = kb::test::read_file(path);
  auto loaded = kb::load_transcript_file(path);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(kb::write_transcript_file(path, *loaded));
  EXPECT_EQ(kb::test::read_file(path), first);

  // A failed write reports the system's text and leaves the old file alone.
  auto in_missing = dir / "missing" / "transcript.json";
  // The writer does not create the missing parent folder, so the write fails with the system's
  // error.
  auto r = kb::write_transcript_file(in_missing, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(kb::load_transcript_file(in_missing));
}

// An extension is replaced and a name without one gets the ending added. The leading dot of
// ".hidden" starts no extension, as in std::filesystem::path. It follows that words.txt and
// words.json in one folder share a temporary name.
TEST(Transcript, TemporaryNameReplacesTheExtension) {
  kb::test::TempDir dir;
  // A folder where the temporary file would go makes the write fail, which shows its name.
  for (auto [target, tmp] :
       {std::pair{"transcript.json", "transcript.json.tmp"}, std::pair{"words.txt", "words.json.tmp"},
        std::pair{"plain", "plain.json.tmp"}, std::pair{".hidden", ".hidden.json.tmp"}}) {
    fs::create_directories(dir / tmp);
    EXPECT_FALSE(kb::write_transcript_file(dir / target, Transcript{})) << target;
    // The target must stay absent: when the temporary file cannot be written, there is no direct
    // write in its place.
    EXPECT_FALSE(fs::exists(dir / target)) << target;
  }
}

TEST(Transcript, Reader) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The words list is required, and so are start, end and text in each word, while language and
  // confidence may be null or absent. Unknown fields are skipped and may repeat, as "meta" does,
  // but a known field given twice is refused. Times may be integers but not strings, and text
  // after the closing brace is an error.
  const Case cases[] = {
      {R"({"language":null,"words":[]})", true},
      {R"({"words":[{"start":1,"end":2,"text":"a","confidence":null}]})", true},
      {R"( {"extra":{"deep":[1,2]},"words":[{"start":1,"end":2.5,"text":"a","more":true}]} )", true},
      {"\t\r\n{\"words\":[]}\n", true},
      {R"({"language":"en"})", false},
      {R"({"words":[{"start":1,"end":2}]})", false},
      {R"({"words":[{"start":1,"start":1,"end":2,"text":"a"}]})", false},
      {R"({"meta":1,"words":[{"start":1,"end":2,"text":"a","meta":[],"meta":{}}],"meta":"again"})", true},
      {R"({"words":[]} x)", false},
      {R"({"language":5,"words":[]})", false},
      {R"({"words":[{"start":"1","end":2,"text":"a"}]})", false},
      {R"({"words":[{"start":1,"end":2,"text":"a","confidence":"high"}]})", false},
      {R"({"words":null})", false},
      {"[]", false},
      {"", false},
  };
  kb::test::TempDir dir;
  for (const auto& c : cases) {
    auto r = kb::read_transcript(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : ": " + r.error());
    kb::test::write_file(dir / "t.json", c.text);
    EXPECT_EQ(kb::load_transcript_file(dir / "t.json").has_value(), c.ok) << c.text;
  }
  auto t = kb::read_transcript(R"({"words":[{"start":1,"end":2,"text":"a","confidence":null}]})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->language);
  EXPECT_FALSE(t->words[0].confidence);
  // A null confidence is read as no value, so it is gone after writing, and the integer 1 comes
  // back as 1.0.
  EXPECT_EQ(
      kb::write_transcript(*t),
      "{\n  \"words\": [\n    {\n      \"start\": 1.0,\n      \"end\": 2.0,\n      \"text\": \"a\"\n    }\n  ]\n}");
  auto dup = kb::read_transcript("{\"words\":[],\n\"words\":[]}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `words` at line 2 column 7");
  auto inner = kb::read_transcript("{\"words\":[{\"start\":1,\"end\":2,\"text\":\"a\",\n\"start\":1}]}");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), "duplicate field `start` at line 2 column 7");
  EXPECT_FALSE(kb::load_transcript_file(dir / "absent.json"));
}

TEST(Transcript, JoinWordTexts) {
  struct Case {
    std::vector<Word> words;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{w(0, 1, "Hello"), w(1, 2, ","), w(2, 3, "world")}, "Hello, world"},
      {{w(0, 1, "don"), w(1, 2, "\u2019t")}, "don\u2019t"},
      {{w(0, 1, " I "), w(1, 2, "'m"), w(2, 3, "\u00a0here.\u3000")}, "I'm here."},
      {{w(0, 1, "  "), w(1, 2, "a"), w(2, 3, "\u2003"), w(3, 4, ";b"), w(4, 5, ":"), w(5, 6, "?!")}, "a;b:?!"},
      {{w(0, 1, "\""), w(1, 2, "quoted"), w(2, 3, "(x)")}, "\" quoted (x)"},
      {{w(0, 1, ","), w(1, 2, "start")}, ", start"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::join_word_texts(c.words), c.text);
}

TEST(Transcript, EndsSentence) {
  struct Case {
    const char* text;
    bool ends;
  };
  // Closing quotes and round brackets after the mark are passed over, so "end?)" ends a sentence.
  // A square bracket, a space or a comma after the mark is not, and closers without a mark before
  // them do not count.
  const Case cases[] = {
      {"end.", true},      {"Really?\u201d", true}, {"end?)", true},
      {"wow!'\"", true},   {"so\u2026", true},      {"it\u2019s.\u2019", true},
      {"Really?]", false}, {"Really? ", false},     {"end", false},
      {"", false},         {"\"')", false},         {"end.,", false},
      {".", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::ends_sentence(c.text), c.ends) << c.text;
}

TEST(Transcript, GroupLines) {
  using kb::TranscriptLine;
  auto lines_of = [](const std::vector<Word>& words) { return kb::group_transcript_lines(words); };
  EXPECT_TRUE(lines_of({}).empty());

  // first_word and last_word are indexes into the list, both inclusive. The full stop closes the
  // first line after word 2, and the last line needs no mark to be returned.
  auto one = lines_of({w(0, 0.2, "I"), w(0.3, 0.5, "\u2019m"), w(0.6, 1.0, "here."), w(1.1, 1.4, "Next")});
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].text, "I\u2019m here.");
  EXPECT_EQ(one[0].start, 0);
  EXPECT_EQ(one[0].end, 1.0);
  EXPECT_EQ(one[0].first_word, 0u);
  EXPECT_EQ(one[0].last_word, 2u);
  EXPECT_EQ(one[1].first_word, 3u);
  EXPECT_EQ(one[1].last_word, 3u);

  // The pause from 0.2 to 1.2 s splits the line even though the next text starts with an
  // apostrophe and would otherwise be attached.
  auto gap = lines_of({w(0, 0.2, "I"), w(1.2, 1.5, "\u2019m"), w(1.6, 2.0, "here.")});
  ASSERT_EQ(gap.size(), 2u);
  EXPECT_EQ(gap[0].text, "I");
  EXPECT_EQ(gap[1].text, "\u2019m here.");

  // The gap is the computed difference: 1.0 - 0.1 is 0.9, 1.9 - 1.0 falls just below.
  EXPECT_EQ(lines_of({w(0, 0.1, "a"), w(1.0, 1.2, "b")}).size(), 2u);
  EXPECT_EQ(lines_of({w(0, 1.0, "a"), w(1.9, 2.0, "b")}).size(), 1u);

  // Alone between one-second gaps; overlaps and NaN gaps never close a line.
  auto alone = lines_of({w(0, 1, "a"), w(2, 2.5, " solo "), w(3.5, 4, "b")});
  ASSERT_EQ(alone.size(), 3u);
  EXPECT_EQ(alone[1].text, "solo");
  EXPECT_EQ(alone[1].start, 2);
  EXPECT_EQ(alone[1].end, 2.5);
  // The differences are 1 - 5 = -4, then NaN, then 3 - 3 = 0. Comparisons with NaN are false, so
  // it cannot reach the limit.
  EXPECT_EQ(lines_of({w(0, 5, "a"), w(1, 2, "b"), w(std::nan(""), 3, "c"), w(3, 4, "d")}).size(), 1u);
  // The line's end is its last word's end, not the largest; empty texts still form a line.
  auto last = lines_of({w(0, 5, "a"), w(1, 2, "b.")});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].end, 2);
  auto blank = lines_of({w(0, 1, " "), w(3, 4, "")});
  // The pause of 2 s splits the two blank words, and neither is dropped.
  ASSERT_EQ(blank.size(), 2u);
  EXPECT_EQ(blank[0].text, "");
}

// A word is in the range if it ends after the start and begins before the end, both strictly. For
// 5 to 5 this keeps "d" (4 to 6), while for 4 to 4 "c" ends too early and "d" begins too late. A
// reversed range such as 3 to 1 gives nothing here.
TEST(Transcript, WordsInRange) {
  const std::vector<Word> words{w(0, 1, "a"), w(1, 2, "b"), w(2, 4, "c"), w(4, 6, "d"), w(6, 7, "e")};
  auto texts = [&](double s, double e) {
    std::string out;
    for (const auto& word : kb::words_in_range(words, s, e)) out += word.text;
    return out;
  };
  EXPECT_EQ(texts(1, 4), "bc");  // ends at 1 and starts at 4 are left out
  EXPECT_EQ(texts(0.5, 4.5), "abcd");
  EXPECT_EQ(texts(5, 5), "d");  // only the word running across 5 s
  EXPECT_EQ(texts(4, 4), "");
  EXPECT_EQ(texts(3, 1), "");
  EXPECT_EQ(texts(-10, 100), "abcde");
  EXPECT_EQ(texts(7, 9), "");
  EXPECT_TRUE(kb::words_in_range({}, 0, 10).empty());
  // The range lies wholly inside "c" (2 to 4), which is still found. The result is valid only
  // while the vector lives and keeps its storage.
  auto view = kb::words_in_range(words, 2.5, 3);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view.data(), &words[2]);  // a view into the list, not a copy
}

}  // namespace
