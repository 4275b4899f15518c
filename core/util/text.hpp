// Text helpers shared by every module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kb::text {

// Bytes decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A path as text for messages, logs and JSON: its bytes decoded as lossy_utf8 does.
std::string path_text(const std::filesystem::path& path);
// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The operating system's description of an error number in the form "{text} (os error {n})".
std::string os_error(int error_number);

// The first `max_chars` code points of valid UTF-8 text.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// Outside input quoted in a message: at most kEchoLimit code points (cut on a code-point
// boundary, "…" marking the cut), so a huge argument never comes back whole, with invalid UTF-8
// replaced, each control character shown as its picture ("␛", "␍", "␊"; U+FFFD for C1) and each
// invisible format character or separator as its number ("<U+202E>", "<U+2028>", "<U+FEFF>").
inline constexpr std::size_t kEchoLimit = 200;
std::string echo(std::string_view input);
// The same without the cut: a whole path or address quoted in a message.
std::string visible(std::string_view input);

// A word's letters and digits, lower-cased: the form in which two spellings of one word compare
// equal ("Don't," and "dont"). Empty for a token of punctuation only.
std::string word_key(std::string_view token);

}  // namespace kb::text
