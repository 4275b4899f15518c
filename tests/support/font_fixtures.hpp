// Small synthetic sfnt fonts holding nothing but a name table, and the real test fonts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kb::test {

struct NameRecord {
  std::uint16_t platform = 3;
  std::uint16_t encoding = 1;
  std::uint16_t name_id = 1;
  std::string bytes;  // the stored string, usually utf16be(...)
};

std::string utf16be(std::u16string_view text);

// One font whose only table is `name`, starting at `base` in its file (table offsets count from
// the file start). `version` is the four-byte sfnt version.
std::string make_font(const std::vector<NameRecord>& names, std::string_view version = std::string_view("\0\1\0\0", 4),
                      std::uint32_t base = 0);

// A "ttcf" collection whose first font carries `names`.
std::string make_collection(const std::vector<NameRecord>& names);

// A font whose family (ID 1, Windows Unicode) is `family`.
std::string font_named(std::u16string_view family);

// DejaVuSansCondensed-Oblique.ttf: ID 1 "DejaVu Sans Condensed", ID 16 "DejaVu Sans".
std::filesystem::path dejavu_condensed_oblique();

}  // namespace kb::test
