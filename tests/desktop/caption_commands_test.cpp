/*
 * Sends the caption style and font commands through the dispatcher and checks both the answers and
 * the files left on disk. The fixture points the app at a temporary data folder; adding a font
 * copies it into the fonts folder there, which listing and removal then work on. Refusals are
 * tried with real oversized files, pipes, folders and links. The last two tests call the ordering
 * and file name functions directly.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "core/captions/font_name.hpp"
#include "core/captions/style.hpp"
#include "desktop/app.hpp"
#include "desktop/captions/fonts.hpp"
#include "desktop/dispatcher.hpp"
#include "support/font_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

// The answer is stored in a local variable and returned as soon as dispatch does, so this fits
// only commands that answer before dispatch returns.
kb::Answer call(kb::App& app, const std::string& command, const Json& args = Json::object()) {
  kb::Answer out;
  kb::dispatch(app, kb::Call{command, args, false}, [&](kb::Answer a) { out = std::move(a); });
  return out;
}

// A failed answer is recorded as a test failure and gives a null Json, because its text is then a
// message and not JSON to parse.
Json ok(const kb::Answer& a) {
  EXPECT_TRUE(a.ok) << a.text;
  return a.ok ? Json::parse(a.text) : Json();
}

struct FontsTest : ::testing::Test {
  TempDir data;
  kb::App app;
  // Must stay below data, since members are initialised in order of declaration and this one uses
  // data.path(). The folder itself is not created here: tests rely on it being absent until a font
  // is added.
  fs::path fonts = data.path() / "fonts";
  FontsTest() { app.data_dir_override = data.path(); }
};

TEST_F(FontsTest, CaptionStylesAnswerEveryPresetInOrder) {
  auto styles = ok(call(app, "caption_styles"));
  Json expected = Json::array();
  // Built with the same writer as the answer, so this compares order and completeness; the count
  // of 16 fields below is what notices a field added or dropped.
  for (const auto& p : kb::caption_style_presets()) expected.push_back(kb::write_caption_style(p));
  EXPECT_EQ(styles, expected);
  ASSERT_FALSE(styles.empty());
  EXPECT_EQ(styles[0].size(), 16u);
}

TEST_F(FontsTest, AddListAndRemoveARealFont) {
  EXPECT_EQ(call(app, "caption_fonts").text, "[]");  // no folder yet
  TempDir downloads;
  fs::copy_file(kb::test::dejavu_condensed_oblique(), downloads / "Cool Font!.ttf");
  // The space and the "!" each become an underscore in the copy's name, while the family is read
  // from inside the font and owes nothing to the file name.
  auto added = ok(call(app, "add_caption_font", {{"path", (downloads / "Cool Font!.ttf").string()}}));
  std::string copy = (fonts / "Cool_Font_.ttf").string();
  EXPECT_EQ(added, (Json{{"family", "DejaVu Sans"}, {"path", copy}}));
  EXPECT_EQ(kb::test::read_file(copy), kb::test::read_file(kb::test::dejavu_condensed_oblique()));
  EXPECT_EQ(ok(call(app, "caption_fonts")), Json::array({added}));
  kb::test::write_file(data / "x.ttf", "outside the fonts folder");
  kb::test::write_file(fonts / "notes.txt", "not a font name");
  fs::create_directories(fonts / "sub");
  kb::test::write_file(fonts / "sub" / "y.ttf", "in a sub-folder");
  // The first four name files that exist, and the third even leads to the added font. They are
  // refused for how the path is written or what it names, so none of the refusals can be put down
  // to a missing file.
  for (const fs::path& refused : {fonts / ".." / "x.ttf", fonts / "sub" / "y.ttf", fonts / "." / "Cool_Font_.ttf",
                                  fonts / "notes.txt", fs::path("Cool_Font_.ttf")}) {
    EXPECT_EQ(call(app, "remove_caption_font", {{"path", refused.string()}}).text, "not a Kettlebrim font") << refused;
  }
  EXPECT_TRUE(fs::exists(data / "x.ttf") && fs::exists(fonts / "sub" / "y.ttf") && fs::exists(copy));
  EXPECT_EQ(call(app, "remove_caption_font", {{"path", copy}}).text, "null");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(call(app, "remove_caption_font", {{"path", copy}}).text, "null");  // already gone
  EXPECT_EQ(call(app, "caption_fonts").text, "[]");
}

TEST_F(FontsTest, AddRefusals) {
  TempDir src;
  kb::test::write_file(src / "notes.ttf", "plain text, not a font");
  kb::test::write_file(src / "mac.otf", kb::test::make_font({{1, 0, 1, "Inter"}}));
  kb::test::write_file(src / "big.ttf", "");
  // One byte over the limit is refused for its size, while exact.ttf, at the limit, gets past that
  // check and fails only because its zero bytes are no font. resize_file extends the file without
  // writing that much data.
  fs::resize_file(src / "big.ttf", kb::kMaxFontBytes + 1);
  kb::test::write_file(src / "exact.ttf", "");
  fs::resize_file(src / "exact.ttf", kb::kMaxFontBytes);
  // No one writes to this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((src / "pipe.ttf").c_str(), 0644), 0);
  fs::create_directory(src / "folder.ttf");
  // font.ttc and .ttf are never created, yet their answers speak of the extension: the name is
  // judged before the file is looked for. A name that is only ".ttf" counts as having no
  // extension.
  const std::pair<std::string, std::string> cases[] = {
      {"font.ttc", "Choose a .ttf or .otf font file."},
      {".ttf", "Choose a .ttf or .otf font file."},
      {"missing.ttf", "No such file or directory (os error 2)"},
      {"big.ttf", "That font file is too large."},
      {"exact.ttf", "That file isn't a font Kettlebrim can read."},  // accepted by size, then read
      {"notes.ttf", "That file isn't a font Kettlebrim can read."},
      {"mac.otf", "That file isn't a font Kettlebrim can read."},
      {"pipe.ttf", "That file isn't a font Kettlebrim can read."},  // must not hang
      {"folder.ttf", "Is a directory (os error 21)"},
  };
  for (const auto& [name, error] : cases) {
    auto a = call(app, "add_caption_font", {{"path", (src / name).string()}});
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.text, error) << name;
  }
  EXPECT_FALSE(fs::exists(fonts)) << "nothing is created before a font is accepted";
}

TEST_F(FontsTest, FailedCopyKeepsTheExistingFont) {
  TempDir src;
  kb::test::write_file(src / "Inter.ttf", kb::test::font_named(u"Inter"));
  ASSERT_TRUE(call(app, "add_caption_font", {{"path", (src / "Inter.ttf").string()}}).ok);
  // A file size limit below the font's size makes the copy fail (as a full disk would).
  kb::test::write_file(src / "Inter.ttf", kb::test::font_named(u"Other"));
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the write
  // fail with error 27 instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, so it can be raised again without privileges.
  struct rlimit small = before;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, test output to a file included, so this one call runs
  // under it and the old limit is restored before anything is checked.
  auto a = call(app, "add_caption_font", {{"path", (src / "Inter.ttf").string()}});
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(a.text, "couldn't add the font: File too large (os error 27)");
  // The source now holds the family "Other" under the same file name, so reading "Inter" proves
  // the earlier copy was not overwritten.
  EXPECT_EQ(kb::read_font_family(fonts / "Inter.ttf"), "Inter");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fonts)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Inter.ttf"}) << "the failed copy leaves nothing behind";
}

// Another window adding a font of the same name at the same moment writes its own temporary
// file: a copy here never removes or renames it, so neither copy fails.
TEST_F(FontsTest, ACopyLeavesAnotherWindowsPartialFileAlone) {
  TempDir src;
  kb::test::write_file(src / "Same.ttf", kb::test::font_named(u"Mine"));
  fs::create_directories(fonts);
  // A valid font with another family, so any change to these files shows in the comparison at the
  // end.
  const std::string theirs = kb::test::font_named(u"Theirs");
  for (const char* name : {"Same.ttf.part", ".Same.ttf.part", "Same.ttf.tmp"})
    kb::test::write_file(fonts / name, theirs);
  auto a = call(app, "add_caption_font", {{"path", (src / "Same.ttf").string()}});
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(kb::read_font_family(fonts / "Same.ttf"), "Mine");
  for (const char* name : {"Same.ttf.part", ".Same.ttf.part", "Same.ttf.tmp"})
    EXPECT_EQ(kb::test::read_file(fonts / name), theirs) << name;
}

TEST_F(FontsTest, ListingSkipsWhatIsNotAFont) {
  fs::create_directories(fonts / "sub");
  kb::test::write_file(fonts / "a.ttf", kb::test::font_named(u"Beta"));
  // This font and the next two are readable, so only their place or name can keep them out of the
  // list.
  kb::test::write_file(fonts / "sub" / "b.ttf", kb::test::font_named(u"Nested"));
  kb::test::write_file(fonts / "c.txt", kb::test::font_named(u"Text"));
  kb::test::write_file(fonts / "d.ttf.part", kb::test::font_named(u"Partial"));
  kb::test::write_file(fonts / "e.otf", "junk");
  fs::create_directory(fonts / "f.ttf");
  // Opening this pipe for a plain read would block the whole listing.
  ASSERT_EQ(::mkfifo((fonts / "g.ttf").c_str(), 0644), 0);
  // A link is never read, even one to a real font.
  fs::create_symlink(kb::test::dejavu_condensed_oblique(), fonts / "h.ttf");
  kb::test::write_file(fonts / "i.ttf", "");
  fs::resize_file(fonts / "i.ttf", kb::kMaxFontBytes + 1);
  // The path is pasted into the JSON text unescaped, which works as long as the temporary path has
  // no quote or backslash.
  EXPECT_EQ(ok(call(app, "caption_fonts")),
            Json::parse(R"([{"family":"Beta","path":")" + (fonts / "a.ttf").string() + R"("}])"));
}

// Names equal in lower case keep their listing order, and a font is dropped only when the one kept
// just before it has exactly the same family. In "Inter", "inter", "Inter" the two equal names are
// not neighbours, so all three stay.
TEST(CaptionFontOrder, SortsByLowerCaseAndDropsExactRepeats) {
  struct Case {
    std::vector<std::string> listed;  // families in listing order; paths are their positions
    std::vector<std::string> answer;  // "family@position"
  };
  const Case cases[] = {
      {{"Inter", "inter"}, {"Inter@0", "inter@1"}},
      {{"inter", "Inter"}, {"inter@0", "Inter@1"}},
      {{"Inter", "Inter"}, {"Inter@0"}},
      {{"Inter", "inter", "Inter"}, {"Inter@0", "inter@1", "Inter@2"}},  // not adjacent once kept
      {{"beta", "Alpha", "alpha", "Alpha"}, {"Alpha@1", "alpha@2", "Alpha@3", "beta@0"}},
      // Byte order of the lower-cased text: "ä" (C3 A4) sorts after "z".
      {{"\xC3\x84rger", "Zeta", "Apple"}, {"Apple@2", "Zeta@1", "\xC3\x84rger@0"}},
  };
  for (const auto& c : cases) {
    std::vector<kb::CaptionFont> fonts;
    // The position serves as the path, which shows which of two equal families was kept: "Inter",
    // "Inter" gives only "Inter@0".
    for (std::size_t i = 0; i < c.listed.size(); ++i) fonts.push_back({c.listed[i], std::to_string(i)});
    std::vector<std::string> got;
    for (const auto& f : kb::order_caption_fonts(fonts)) got.push_back(f.family + "@" + f.path);
    EXPECT_EQ(got, c.answer) << c.listed.front();
  }
}

TEST(CaptionFontName, Sanitised) {
  // Replacement goes by character, not byte: the four bytes of the emoji give one underscore, and
  // so does the lone FF byte. Neighbouring replacements are not merged, so " (" gives two. The
  // literal with \xFF is split because the following b would otherwise be read as part of the hex
  // escape.
  const std::pair<const char*, const char*> cases[] = {
      {"My Font (Bold).ttf", "My_Font__Bold_.ttf"},
      {"Cool Font!.otf", "Cool_Font_.otf"},
      {"Süß-Schrift_2.ttf", "Süß-Schrift_2.ttf"},
      {"日本語.ttf", "日本語.ttf"},
      {"a\xFF"
       "b.ttf",
       "a_b.ttf"},
      {"emoji\xF0\x9F\x98\x80.ttf", "emoji_.ttf"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(kb::sanitize_font_file_name(in), out) << in;
}

}  // namespace
