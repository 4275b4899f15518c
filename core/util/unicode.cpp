/*
 * Splits, trims, cases and classifies UTF-8 text by Unicode properties. Splitting and trimming
 * walk the text through next_code_point and return views into the caller's text, which must
 * outlive them. Casing goes through UTF-16 and returns new strings, except that to_lower handles
 * pure ASCII byte by byte.
 */
#include "core/util/unicode.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kb::unicode {

// Needs i < text.size(), as U8_NEXT reads a byte before it looks at the length.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c;
  auto length = static_cast<int32_t>(text.size());
  auto index = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, length, c);
  i = static_cast<std::size_t>(index);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace {
bool white(char32_t c) { return is_white_space(c); }
}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  // `start` is npos between pieces, so a run of spaces yields nothing. In ` ab  c` the space at 3
  // ends the piece begun at 1, and `c` is added after the loop.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    if (white(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // `first` at text.size() means only white space so far; `last` is the end of the latest other
  // character. `  ab ` gives 2 and 4.
  std::size_t i = 0, first = text.size(), last = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!white(next_code_point(text, i))) {
      if (first == text.size()) first = at;
      last = i;
    }
  }
  return first == text.size() ? std::string_view{} : text.substr(first, last - first);
}

std::string to_lower(std::string_view text) {
  // Plain ASCII lower-cases the same way without the round trip through UTF-16 (the clip
  // finder lower-cases every word of a long transcript).
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The length can change: `ß` becomes `SS`.
std::string to_upper(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  // Numbers that are not alphabetic still count, such as superscript two (U+00B2, category No).
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace kb::unicode
