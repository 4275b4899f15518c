// The user's caption fonts: the flat "fonts" folder of the data folder, listed by family.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"
#include "desktop/foundation/data_dir.hpp"

namespace kb {

struct CaptionFont {
  std::string family;
  std::string path;
};

// {"family","path"}, compact.
json::Json write_font_entry(const CaptionFont& font);

// The fonts of the data folder `data`'s fonts folder in listing order, ordered by
// `order_caption_fonts`. Unreadable entries and files that are not fonts are left out.
std::vector<CaptionFont> list_caption_fonts(const DataFolder& data);

// Stable sort by the lower-cased family compared byte for byte; an entry whose family equals
// byte for byte the one kept just before it is dropped ("Inter" and "inter" both stay).
std::vector<CaptionFont> order_caption_fonts(std::vector<CaptionFont> fonts);

// Copies the chosen file into the fonts folder under its sanitised name.
std::expected<CaptionFont, std::string> add_caption_font(const DataFolder& data, const std::filesystem::path& source);

// Deletes a font directly inside the fonts folder; one already gone counts as deleted.
std::expected<void, std::string> remove_caption_font(const DataFolder& data, const std::filesystem::path& font);

// The file name with every character other than a letter, a digit, "-", "." and "_" made "_".
std::string sanitize_font_file_name(std::string_view name);

}  // namespace kb
