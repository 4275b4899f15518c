/*
 * Parses a settings object in two passes, so that values under unknown keys are never built. The
 * scanner first checks the grammar of the whole object and notes the byte range of each unknown
 * member's value. Those ranges become null in a copy of the text, and parse turns the copy into
 * the result. An array, or an object with nothing to skip, goes to parse unchanged.
 */
#include "core/util/settings_json.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace kb::json {

namespace {

// Walks JSON syntax without building values, so that nothing in a skipped value can fail but
// its grammar. Iterative: nesting costs a byte of stack per level, never a call.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::size_t at() const { return i_; }
  bool done() const { return i_ == s_.size(); }
  // The NUL given at the end matches no character the grammar asks for, so callers need no
  // separate end check.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void skip_space() {
    while (!done() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool string() {
    if (!take('"')) return false;
    while (!done()) {
      // Unsigned, or bytes from 0x80 up could compare as negative and be refused as control
      // characters.
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (done()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k)
          if (done() || !std::isxdigit(static_cast<unsigned char>(s_[i_++]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  // `open` holds the closer that each unfinished container waits for. For `[1,{"a":2}]` it grows
  // to `]}`, then `}` and `]` empty it and the scan stops right after the last bracket, before any
  // white space.
  bool value() {
    std::vector<char> open;
    for (;;) {
      skip_space();
      if (take('{')) {
        skip_space();
        if (!take('}')) {
          open.push_back('}');
          if (!member_name()) return false;
          continue;
        }
      } else if (take('[')) {
        skip_space();
        if (!take(']')) {
          open.push_back(']');
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a complete value: close what ends here, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        if (take(open.back())) {
          open.pop_back();
          continue;
        }
        if (!take(',')) return false;
        // An object's next element needs its key first; an array's goes straight to the outer
        // loop, where a closer after a comma fails as a scalar.
        if (open.back() == '}' && !member_name()) return false;
        break;
      }
    }
  }

 private:
  bool member_name() {
    skip_space();
    if (!string()) return false;
    skip_space();
    return take(':');
  }

  bool digits() {
    std::size_t from = i_;
    while (!done() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off `tru` just compares unequal.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool scalar() {
    char c = peek();
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c != '-' && (c < '0' || c > '9')) return false;
    take('-');
    // A leading zero stands alone: `01` stops after the 0, and the caller then refuses the 1 as
    // neither comma nor closer.
    if (!take('0') && !digits()) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<Json> parse_settings(std::string_view text, std::span<const std::string_view> known,
                            std::initializer_list<std::string_view> maps_allowing_repeats) {
  Scanner scan(text);
  scan.skip_space();
  // The parser underneath would pass over a byte-order mark; only white space may come first.
  if (scan.peek() != '{') {
    if (scan.peek() != '[') return std::unexpected(std::string("expected an object or an array"));
    return parse(text, maps_allowing_repeats);
  }
  // The values of unknown members become null; what is left goes to the one parser.
  std::vector<std::pair<std::size_t, std::size_t>> skipped;
  auto malformed = [&] { return std::unexpected(fmt::format("malformed settings text at byte {}", scan.at())); };
  scan.take('{');
  scan.skip_space();
  if (!scan.take('}')) {
    for (;;) {
      scan.skip_space();
      std::size_t key_from = scan.at();
      if (!scan.string()) return malformed();
      auto key = parse(text.substr(key_from, scan.at() - key_from));
      if (!key) return std::unexpected(key.error());
      scan.skip_space();
      if (!scan.take(':')) return malformed();
      scan.skip_space();
      std::size_t value_from = scan.at();
      if (!scan.value()) return malformed();
      if (std::find(known.begin(), known.end(), key->get_ref<const std::string&>()) == known.end())
        skipped.emplace_back(value_from, scan.at());
      scan.skip_space();
      if (scan.take('}')) break;
      if (!scan.take(',')) return malformed();
    }
  }
  scan.skip_space();
  if (!scan.done()) return malformed();
  if (skipped.empty()) return parse(text, maps_allowing_repeats);
  std::string kept;
  kept.reserve(text.size());
  std::size_t from = 0;
  // The ranges are in text order and never overlap, as the scan only moves forward. With only `a`
  // known, `{"a":1,"b":[2]}` has the range 11 to 14 and becomes `{"a":1,"b":null}`.
  for (auto [begin, end] : skipped) {
    kept.append(text.substr(from, begin - from));
    kept += "null";
    from = end;
  }
  kept.append(text.substr(from));
  return parse(kept, maps_allowing_repeats);
}

}  // namespace kb::json
