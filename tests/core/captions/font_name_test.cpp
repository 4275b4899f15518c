/*
 * Covers finding a font's family name: the path check on the extension, the parsing of name tables
 * in memory, and the opening of files on disk. Fonts for the parsing rules are built by make_font
 * from a list of name records, so a rule is tried with just the records it needs, and damaged ones
 * are made by cutting or overwriting bytes. Installed DejaVu fonts and a temporary folder of odd
 * files serve the tests that go through the disk.
 */
#include "core/captions/font_name.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "support/font_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::test::make_font;
using kb::test::NameRecord;
using kb::test::utf16be;

TEST(FontFileName, ExtensionRules) {
  // Case does not matter, and the end of the path decides: x.ttf/ and /a/x.ttf/.. do not end in a
  // font's file name, and .ttf is a bare name without an extension.
  const std::pair<const char*, bool> cases[] = {
      {"Font.TTF", true},  {"font.OtF", true},     {"/a/b/x.ttf", true}, {"a..ttf", true},
      {"font.ttc", false}, {"font", false},        {".ttf", false},      {"x.ttf/", false},
      {"x.ttfx", false},   {"/a/x.ttf/..", false}, {"ttf", false},       {"x.woff", false},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(kb::is_font_file(name), expected) << name;
}

TEST(FontFamily, NameRecordRules) {
  auto u = [](std::u16string_view s) { return utf16be(s); };
  // Lengths are given because the zero byte would end a plain literal. D800 has no low half after
  // it, and DC00 on the next line has no high half before it.
  std::string lone_high = u(u"Bad") + std::string("\xD8\x00", 2);
  std::string lone_low = std::string("\xDC\x00", 2) + u(u"Bad");
  // In hex, the halves D83D and DE00 join to 10000 + 3D * 400 + 200 = 1F600.
  std::string pair = u(u"A") + std::string("\xD8\x3D\xDE\x00", 4);  // U+1F600
  struct Case {
    const char* what;
    std::vector<NameRecord> names;
    std::optional<std::string> family;
  };
  // A record is platform, encoding, name ID and text bytes. ID 16 beats ID 1 even when listed
  // second, unless it is blank. Among records with ID 1 an undecodable text is skipped, but the
  // first that decodes settles it: two blanks there give no name even though Later follows.
  const Case cases[] = {
      {"typographic family wins", {{3, 1, 1, u(u"Sub")}, {3, 1, 16, u(u"Fam")}}, "Fam"},
      {"blank typographic family falls back", {{3, 1, 16, u(u" \t")}, {3, 1, 1, u(u"Inter")}}, "Inter"},
      {"Mac-only names", {{1, 0, 1, "Inter"}, {1, 0, 16, "Inter"}}, std::nullopt},
      {"other Windows encodings", {{3, 10, 1, u(u"Wide")}, {3, 0, 1, u(u"Symbol")}}, "Symbol"},
      {"platform 0 with any encoding", {{0, 3, 1, u(u"Three")}}, "Three"},
      {"platform 0 encoding 4", {{0, 4, 1, u(u"Four")}}, "Four"},
      {"unpaired high surrogate moves on", {{3, 1, 1, lone_high}, {3, 1, 1, u(u"Next")}}, "Next"},
      {"unpaired low surrogate moves on", {{3, 1, 1, lone_low}, {0, 3, 1, u(u"Next")}}, "Next"},
      {"a surrogate pair decodes", {{3, 1, 1, pair}}, "A\xF0\x9F\x98\x80"},
      {"first decoded candidate decides", {{3, 1, 1, u(u"  ")}, {3, 1, 1, u(u"Later")}}, std::nullopt},
      {"kept untrimmed", {{3, 1, 1, u(u" Inter ")}}, " Inter "},
      {"non-ASCII", {{3, 1, 1, u(u"Ärger Süß")}}, "\xC3\x84rger S\xC3\xBC\xC3\x9F"},
      {"no names", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::font_family(make_font(c.names)), c.family) << c.what;
}

TEST(FontFamily, Containers) {
  std::vector<NameRecord> names{{3, 1, 1, utf16be(u"Inter")}};
  EXPECT_EQ(kb::font_family(make_font(names, "OTTO")), "Inter");
  EXPECT_EQ(kb::font_family(make_font(names, "true")), "Inter");
  EXPECT_EQ(kb::font_family(kb::test::make_collection(names)), "Inter");
  EXPECT_EQ(kb::font_family(make_font(names, "wOFF")), std::nullopt);
  EXPECT_EQ(kb::font_family(make_font(names, "typ1")), std::nullopt);
  EXPECT_EQ(kb::font_family(""), std::nullopt);
}

TEST(FontFamily, OffsetsPastTheEnd) {
  std::string font = make_font({{3, 1, 1, kb::test::utf16be(u"Inter")}});
  ASSERT_EQ(kb::font_family(font), "Inter");
  // Every cut of the file fails cleanly: the table, its records or the string run off the end.
  for (std::size_t size = 0; size < font.size(); ++size) {
    EXPECT_EQ(kb::font_family(std::string_view(font).substr(0, size)), std::nullopt) << size;
  }
  // Each call edits a fresh copy and keeps its length. The header takes 12 bytes and the single
  // table record 16, so the name table starts at 28; its offset field is at 20, its length at 24,
  // and the record count lies 2 bytes into the table.
  auto with = [&](std::size_t at, std::string_view bytes) {
    std::string f = font;
    f.replace(at, bytes.size(), bytes);
    return kb::font_family(f);
  };
  // So close to 2^32 that adding a length of 16 or more in 32 bits wraps to a small number, which
  // a bounds check on that sum would accept.
  EXPECT_EQ(with(20, std::string_view("\xFF\xFF\xFF\xF0", 4)), std::nullopt);  // name table offset
  EXPECT_EQ(with(24, std::string_view("\xFF\xFF\xFF\xFF", 4)), std::nullopt);  // name table length
  EXPECT_EQ(with(4, std::string_view("\xFF\xFF", 2)), std::nullopt);           // table count
  EXPECT_EQ(with(28 + 2, std::string_view("\xFF\xFF", 2)), std::nullopt);      // name record count
  // A string past the table is skipped like an undecodable one.
  std::string two = make_font({{3, 1, 1, utf16be(u"Lost")}, {3, 1, 1, utf16be(u"Kept")}});
  // Past the 6-byte name header and 10 bytes into the first record lies the string offset of Lost.
  two.replace(28 + 6 + 10, 2, std::string_view("\x7F\xFF", 2));
  EXPECT_EQ(kb::font_family(two), "Kept");
  std::string collection = kb::test::make_collection({{3, 1, 1, utf16be(u"Inter")}});
  // The offset of the first font follows the 12-byte collection header.
  collection.replace(12, 4, std::string_view("\xFF\xFF\xFF\x00", 4));
  EXPECT_EQ(kb::font_family(collection), std::nullopt);
}

TEST(FontFamily, RealFontHasTypographicFamily) {
  // Its ID 1 is "DejaVu Sans Condensed": a reader of ID 1 alone gets this wrong.
  auto path = kb::test::dejavu_condensed_oblique();
  auto bytes = kb::test::read_file(path);
  EXPECT_EQ(kb::font_family(bytes), "DejaVu Sans");
  EXPECT_EQ(kb::read_font_family(path), "DejaVu Sans");
  EXPECT_EQ(kb::read_font_family("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"), "DejaVu Serif");
}

TEST(FontFile, RefusesWhatIsNotARegularFontSizedFile) {
  kb::test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.ttf").c_str(), 0644), 0);
  fs::create_directory(dir / "folder.ttf");
  fs::create_symlink(kb::test::dejavu_condensed_oblique(), dir / "link.ttf");
  kb::test::write_file(dir / "huge.ttf", "");
  // Growing an empty file fills it with zeros, so both sides of the size limit are reached without
  // real font data. For the same reason limit.ttf opens but has no family.
  fs::resize_file(dir / "huge.ttf", kb::kMaxFontBytes + 1);
  kb::test::write_file(dir / "limit.ttf", "");
  fs::resize_file(dir / "limit.ttf", kb::kMaxFontBytes);

  using R = kb::FontFile::Refusal;
  EXPECT_EQ(kb::FontFile::open(dir / "pipe.ttf").error().refusal, R::not_regular);  // no writer: must not block
  EXPECT_EQ(kb::FontFile::open("/dev/zero").error().refusal, R::not_regular);
  EXPECT_EQ(kb::FontFile::open(dir / "folder.ttf").error().text, "Is a directory (os error 21)");
  EXPECT_EQ(kb::FontFile::open(dir / "huge.ttf").error().refusal, R::too_large);
  auto missing = kb::FontFile::open(dir / "missing.ttf");
  EXPECT_EQ(missing.error().refusal, R::os_error);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  auto limit = kb::FontFile::open(dir / "limit.ttf");
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->size(), kb::kMaxFontBytes);
  EXPECT_EQ(limit->family(), std::nullopt);
  auto link = kb::FontFile::open(dir / "link.ttf");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->family(), "DejaVu Sans");
  // Asking for the family first must not move the point where read_all starts.
  EXPECT_EQ(link->read_all().value(), kb::test::read_file(kb::test::dejavu_condensed_oblique()));
}

}  // namespace
