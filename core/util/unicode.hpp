// Unicode text rules shared by the text-handling modules (ICU underneath).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kb::unicode {

// The White_Space property.
bool is_white_space(char32_t c);
// Pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);
// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);
// Full Unicode lower- and upper-casing (context-free, with final sigma).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Unicode Alphabetic, or a number (categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Decodes one code point at `i` (advancing it); invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i);

}  // namespace kb::unicode
