/*
 * Fills lines greedily: a word joins the open line unless a limit or a pause forces a new one, and
 * a word that ends a sentence closes its line. Times are shifted to the start of the stretch and
 * clamped to its length. Only when all lines exist does a second pass extend their ends, because
 * it needs the start of the following line.
 */
#include "core/captions/lines.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/util/unicode.hpp"

namespace kb {

namespace {

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) unicode::next_code_point(text, i);
  return n;
}

struct OpenLine {
  CaptionLine line;
  std::size_t chars = 0;
};

}  // namespace

std::vector<CaptionLine> group_caption_lines(std::span<const Word> words, double s, double e) {
  const double length = e - s;
  std::vector<CaptionLine> lines;
  OpenLine open;
  auto close = [&] {
    if (open.line.words.empty()) return;
    open.line.start = open.line.words.front().start;
    open.line.end = open.line.words.back().end;
    lines.push_back(std::move(open.line));
    open = OpenLine{};
  };
  for (const auto& w : words_in_range(words, s, e)) {
    auto text = unicode::trim_white_space(w.text);
    if (text.empty()) continue;
    // std::clamp requires a length of at least 0, so `e` must not lie before `s`.
    const double rs = std::clamp(w.start - s, 0.0, length);
    const double re = std::clamp(w.end - s, 0.0, length);
    const std::size_t chars = scalar_count(text);
    // The limits apply only to a line that already has words, so a single word over the character
    // limit still gets a line of its own.
    if (!open.line.words.empty()) {
      const bool full = open.line.words.size() >= kCaptionWordsPerLine;
      // The 1 is the joining space: after 10 characters a 5-letter word makes 16 and fits, a
      // 6-letter word makes 17 and starts a new line.
      const bool too_long = open.chars + 1 + chars > kCaptionCharsPerLine;
      const bool pause = rs - open.line.words.back().end > kCaptionMaxGap;
      if (full || too_long || pause) close();
    }
    open.chars += (open.line.words.empty() ? 0 : 1) + chars;
    open.line.words.push_back(CaptionWord{rs, re, std::string(text)});
    if (ends_sentence(text)) close();
  }
  close();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double next = i + 1 < lines.size() ? lines[i + 1].start : length;
    // A line ending at 2.0 with the next at 2.1 lingers until 2.1, not 2.4. If the next starts at
    // 1.9, the outer max keeps 2.0.
    lines[i].end = std::max(lines[i].end, std::min(lines[i].end + kCaptionLinger, next));
  }
  return lines;
}

}  // namespace kb
