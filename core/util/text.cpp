#include "core/util/text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/util/unicode.hpp"

namespace kb::text {

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    if (bytes[i] < 0x80) {
      out.push_back(s[static_cast<std::size_t>(i++)]);
      continue;
    }
    // U8_NEXT skips one maximal subpart of an ill-formed sequence, as the Unicode standard
    // recommends for replacement.
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    if (c < 0) out += kReplacement;
    else out.append(s.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool valid_utf8(std::string_view s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string os_error(int error_number) {
  char buf[256];
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string_view cut_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < max_chars) {
    ++i;
    while (i < s.size() && U8_IS_TRAIL(static_cast<std::uint8_t>(s[i]))) ++i;
    ++count;
  }
  return s.substr(0, i);
}

namespace {

// Format characters (direction marks and overrides, zero-width ones, the byte-order mark) and
// the line and paragraph separators: invisible in a message, yet they change how it reads.
bool invisible(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string echo(std::string_view input) {
  std::string_view kept = cut_chars(input, kEchoLimit);
  std::string out = visible(kept);
  if (kept.size() < input.size()) out += "\u2026";
  return out;
}

std::string visible(std::string_view input) {
  std::string valid = lossy_utf8(input);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t at = i;
    const char32_t c = unicode::next_code_point(valid, i);
    // A control character would move the cursor, colour a terminal or break a log line: it
    // shows as its picture (U+2400 to U+241F, U+2421 for DEL); the C1 controls, which have no
    // picture, as U+FFFD.
    if (c < 0x20) {
      out += "\xE2\x90";
      out += static_cast<char>(0x80 + c);
    } else if (c == 0x7F) {
      out += "\u2421";
    } else if (c >= 0x80 && c < 0xA0) {
      out += "\uFFFD";
    } else if (invisible(c)) {
      // A character that reorders, hides or breaks the text around it shows as its number.
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
    } else {
      out.append(valid, at, i - at);
    }
  }
  return out;
}

std::string word_key(std::string_view token) {
  std::string kept;
  std::size_t i = 0;
  while (i < token.size()) {
    std::size_t from = i;
    if (unicode::is_alphanumeric(unicode::next_code_point(token, i))) kept.append(token.substr(from, i - from));
  }
  return unicode::to_lower(kept);
}

}  // namespace kb::text
