/*
 * Trims and splits UTF-8 text at Unicode white space, returning views into the caller's text,
 * which must outlive them. Both functions decode through next, where an invalid sequence comes
 * back negative and is kept as ordinary text.
 */
#include "core/util/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace kb::text {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

namespace {

// Code point starting at byte i (advancing i); a negative value for an invalid sequence.
UChar32 next(std::string_view s, std::int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
  std::int32_t begin = n;
  while (i < n) {
    std::int32_t at = i;
    UChar32 c = next(s, i);
    // The sign is tested first, so that an invalid sequence never reaches the property lookup.
    if (c < 0 || !u_isUWhiteSpace(c)) {
      begin = at;
      break;
    }
  }
  if (begin == n) return {};
  std::int32_t end = begin;
  i = begin;
  while (i < n) {
    UChar32 c = next(s, i);
    // `i` is already past the character, so a multi-byte last one is kept whole.
    if (c < 0 || !u_isUWhiteSpace(c)) end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
  // -1 means no piece is open, so runs of white space give no empty pieces.
  std::int32_t start = -1;
  while (i < n) {
    std::int32_t at = i;
    UChar32 c = next(s, i);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (start >= 0) out.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(s.substr(static_cast<std::size_t>(start)));
  return out;
}

}  // namespace kb::text
