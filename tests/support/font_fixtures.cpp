/*
 * Builds sfnt files in memory by appending big-endian fields to a string. The name table is
 * assembled first, because the directory entry in front of it states its length. A collection is a
 * header followed by one such font, which is told its own start so that its table offset still
 * counts from the file start.
 */
#include "support/font_fixtures.hpp"

namespace kb::test {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

}  // namespace

std::string utf16be(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) put16(out, c);
  return out;
}

std::string make_font(const std::vector<NameRecord>& names, std::string_view version, std::uint32_t base) {
  std::string table;
  put16(table, 0);
  put16(table, static_cast<std::uint32_t>(names.size()));
  // The strings begin after the 6-byte header and the 12-byte records: two names give 6 + 24 = 30.
  put16(table, static_cast<std::uint32_t>(6 + 12 * names.size()));
  std::string strings;
  for (const auto& n : names) {
    put16(table, n.platform);
    put16(table, n.encoding);
    put16(table, 0x409);
    put16(table, n.name_id);
    put16(table, static_cast<std::uint32_t>(n.bytes.size()));
    // Read before this record's bytes are appended, so the first string has offset 0.
    put16(table, static_cast<std::uint32_t>(strings.size()));
    strings += n.bytes;
  }
  table += strings;
  std::string out(version);
  put16(out, 1);  // one table
  put16(out, 16);
  put16(out, 0);
  put16(out, 0);
  out += "name";
  put32(out, 0);
  // A 12-byte header and one 16-byte directory entry precede the table: base 20 gives 48.
  put32(out, base + 12 + 16);
  put32(out, static_cast<std::uint32_t>(table.size()));
  return out + table;
}

std::string make_collection(const std::vector<NameRecord>& names) {
  std::string out = "ttcf";
  put32(out, 0x00010000);
  put32(out, 2);  // two fonts; only the first one counts
  // Five 4-byte fields come before the font; both font offsets point at this same one.
  std::uint32_t base = 20;
  put32(out, base);
  put32(out, base);
  return out + make_font(names, std::string_view("\0\1\0\0", 4), base);
}

std::string font_named(std::u16string_view family) { return make_font({{3, 1, 1, utf16be(family)}}); }

std::filesystem::path dejavu_condensed_oblique() {
  return "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Oblique.ttf";
}

}  // namespace kb::test
