/*
 * Parses semantic version text and orders the results, so the updater can tell a newer release
 * from an older one. Build metadata after "+" is checked, then dropped, and has no part in the
 * ordering. The comparison relies on the parser: because numeric identifiers with leading zeros
 * are refused, they can be compared by length and then as text, without overflow.
 */
#include "shell/updater/version.hpp"

#include <charconv>

namespace kb::updater {

namespace {

// Empty text is not a number, which also makes empty version parts fail.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric part: digits, no leading zero (except "0" itself).
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  // A value above the 64-bit range is reported as an error and refused, not wrapped.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", so the callers' checks can refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // Cut off before looking for "-", as metadata may contain one: "1.0.0+a-b" has no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // Only the first "-" separates; in "1.0.0-rc-1" the pre-release is "rc-1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (dash != std::string_view::npos) {
    for (auto part : split(pre, '.')) {
      if (!identifier_chars(part)) return std::nullopt;
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  return v;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (pre.empty() && other.pre.empty()) return std::strong_ordering::equal;
  // A release ranks above its own pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (pre.empty()) return std::strong_ordering::greater;
  if (other.pre.empty()) return std::strong_ordering::less;
  // The first differing identifier decides: "rc.2" is below "rc.10", since "2" is shorter than
  // "10".
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    const auto &a = pre[i], &b = other.pre[i];
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
      if (auto c = a.size() <=> b.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = a.compare(b) <=> 0; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers sort first
    } else if (auto c = a.compare(b) <=> 0; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list wins: "rc" is below "rc.1".
  return pre.size() <=> other.pre.size();
}

}  // namespace kb::updater
