#include "desktop/crash/scrub.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/util/text.hpp"

namespace kb::crash {

namespace {

struct Pattern {
  pcre2_code* code = nullptr;
};

struct Rule {
  Pattern pattern;
  const char* replacement;
};

// A fixed pattern that does not compile is a bug: stop at once with the given text.
Pattern compile(const char* source, const char* failure) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  if (!code) {
    std::fprintf(stderr, "%s\n", failure);
    std::abort();
  }
  // The JIT is only a speed-up; the interpreter gives the same answers.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return {code};
}

struct Patterns {
  std::vector<Rule> before_paths;
  std::vector<Rule> after_paths;
  Pattern path;
  Pattern file;
};

// Compiled once, on first use; read-only afterwards and shared by every thread.
const Patterns& patterns() {
  static const Patterns p = [] {
    Patterns out;
    const char* scrub = "valid scrub pattern";
    out.before_paths = {
        {compile(R"(sk-ant-[A-Za-z0-9_\-]{8,})", scrub), "<key>"},
        {compile(R"(sk-[A-Za-z0-9_\-]{8,})", scrub), "<key>"},
        {compile(R"(AIza[A-Za-z0-9_\-]{20,})", scrub), "<key>"},
        {compile(R"((?i)bearer\s+[A-Za-z0-9._\-~+/=]+)", scrub), "Bearer <token>"},
        {compile(R"((?i)(api[_-]?key|token|secret|password)(\s*[=:]\s*)\S+)", scrub), "$1$2<redacted>"},
        {compile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", scrub), "<email>"},
        {compile(R"((https?://[^\s/?#"']+)[^\s"']*)", scrub), "$1/<url>"},
    };
    out.after_paths = {
        {compile(R"(\b[A-Fa-f0-9]{32,}\b)", scrub), "<hex>"},
        {compile(R"(\b[A-Za-z0-9+/_\-]{40,}={0,2})", scrub), "<blob>"},
    };
    out.path = compile(
        R"((?i)(?:\b[A-Z]:\\|\\\\|~/|/(?:Users|home|private|var|tmp|Volumes|opt|Applications|Library|mnt|media|root|etc)/))",
        "valid path pattern");
    out.file = compile(R"(^[^\s/\\]*\.[A-Za-z0-9]{1,5}[,.;:)]?$)", "valid file pattern");
    return out;
  }();
  return p;
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const Pattern& p) : data(pcre2_match_data_create_from_pattern(p.code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// Every non-overlapping match replaced, left to right; none when the engine gave up.
std::optional<std::string> replace_all(const Rule& rule, const std::string& subject) {
  PCRE2_SIZE size = subject.size() + subject.size() / 4 + 64;
  std::vector<PCRE2_UCHAR> out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(size + 1);
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(rule.pattern.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, nullptr,
                              nullptr, reinterpret_cast<PCRE2_SPTR>(rule.replacement), PCRE2_ZERO_TERMINATED,
                              out.data(), &length);
    if (rc >= 0) return std::string(reinterpret_cast<const char*>(out.data()), length);
    if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    size = length;
  }
  return std::nullopt;
}

bool ends_token(char c) { return c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '|' || c == '`'; }

bool given_back(char c) { return c == ',' || c == '.' || c == ';' || c == ':' || c == ')'; }

// 1 match, 0 no match, -1 the engine gave up.
int search(const Pattern& p, std::string_view subject, PCRE2_SIZE& start) {
  MatchData md(p);
  if (!md.data) return -1;
  int rc = pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, PCRE2_NO_UTF_CHECK,
                       md.data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) return -1;
  start = pcre2_get_ovector_pointer(md.data)[0];
  return 1;
}

std::optional<std::string> replace_paths(const std::string& text) {
  const Patterns& p = patterns();
  std::string out;
  out.reserve(text.size());
  std::string_view rest(text);
  for (;;) {
    PCRE2_SIZE start = 0;
    // The rest is its own subject: a word boundary at its first character is judged as at a start.
    int found = search(p.path, rest, start);
    if (found < 0) return std::nullopt;
    if (found == 0) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, start));
    std::size_t i = start;
    while (i < rest.size()) {
      char c = rest[i];
      if (ends_token(c)) break;
      if (c == ' ') {
        std::size_t w = i + 1;
        while (w < rest.size() && rest[w] != ' ' && !ends_token(rest[w])) ++w;
        std::string_view word = rest.substr(i + 1, w - i - 1);
        bool path_like = false;
        if (!word.empty()) {
          if (word.find_first_of("/\\") != std::string_view::npos) {
            path_like = true;
          } else {
            PCRE2_SIZE ignored = 0;
            int whole = search(p.file, word, ignored);
            if (whole < 0) return std::nullopt;
            path_like = whole == 1;
          }
        }
        if (!path_like) break;
      }
      ++i;
    }
    std::size_t end = i;
    while (end > start + 1 && given_back(rest[end - 1])) --end;
    out.append("<path>");
    rest.remove_prefix(end);
  }
}

}  // namespace

std::optional<std::string> try_scrub(std::string_view input) {
  const Patterns& p = patterns();
  std::string text(input);
  for (const auto& rule : p.before_paths) {
    auto next = replace_all(rule, text);
    if (!next) return std::nullopt;
    text = std::move(*next);
  }
  auto without_paths = replace_paths(text);
  if (!without_paths) return std::nullopt;
  text = std::move(*without_paths);
  for (const auto& rule : p.after_paths) {
    auto next = replace_all(rule, text);
    if (!next) return std::nullopt;
    text = std::move(*next);
  }
  return text;
}

std::string scrub_report_text(std::string_view text) {
  // One byte past the limit shows whether the limit falls on white space. Replacing invalid
  // bytes can lengthen the text, so the length is judged after decoding.
  std::string valid = text::lossy_utf8(text.substr(0, std::min(text.size(), kScrubInputLimit + 1)));
  if (valid.size() > kScrubInputLimit) {
    // Cut at white space so that no key, address or link is split into a part the patterns
    // no longer recognise; white space is ASCII, so this is also a character boundary.
    std::size_t space = valid.find_last_of(" \t\n\r\f\v", kScrubInputLimit);
    valid.resize(space == std::string::npos ? 0 : space);
  }
  auto scrubbed = try_scrub(valid);
  return scrubbed ? std::move(*scrubbed) : std::string(kUnscrubbedMarker);
}

}  // namespace kb::crash
