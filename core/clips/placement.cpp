/*
 * Fits a language model's clip proposals to the transcript. place_answer groups the words into
 * lines once, hands both to place_clip for each proposal, and passes the survivors to
 * choose_clips, which ranks them and drops overlaps. The lines must come from the same words,
 * since place_clip snaps to either. Lengths are checked on the snapped times and padding is added
 * afterwards, so choose_clips compares padded clips.
 */
#include "core/clips/placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/clips/limits.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace {

constexpr double kLineWindow = 4.0;
// A clip may run to 72 s uncut; a longer one is cut back to 60 s or less, not to 72.
constexpr double kLongestSnapped = 72.0;
constexpr double kCutLength = 60.0;
constexpr double kShortest = 9.0;
constexpr double kTitleWindow = 5.0;
constexpr double kHookWindow = 4.0;
constexpr std::size_t kTitleChars = 80;
// Padding makes back-to-back clips overlap by up to 0.25 + 0.15 = 0.40 s, which this tolerance
// lets pass.
constexpr double kOverlapTolerance = 0.5;

// The candidate nearest to `t`; on equal distance the earlier one (candidates are in time order).
template <class It, class Get>
std::optional<double> nearest(It first, It last, double t, Get get, double window) {
  std::optional<double> best;
  double best_distance = 0;
  for (auto it = first; it != last; ++it) {
    double v = get(*it);
    double d = std::fabs(v - t);
    if (d > window) continue;
    if (!best || d < best_distance) {
      best = v;
      best_distance = d;
    }
  }
  return best;
}

// A line edge within 4 s wins even over a nearer word edge: for t = 10 with lines starting at 7
// and 15, the result is 7. Failing that, the nearest word edge is taken at whatever distance.
double snap(double t, std::span<const TranscriptLine> lines, std::span<const Word> words, bool at_end) {
  auto line_time = [&](const TranscriptLine& l) { return at_end ? l.end : l.start; };
  auto word_time = [&](const Word& w) { return at_end ? w.end : w.start; };
  if (auto l = nearest(lines.begin(), lines.end(), t, line_time, kLineWindow)) return *l;
  auto w = nearest(words.begin(), words.end(), t, word_time, INFINITY);
  return w ? *w : t;
}

std::string words_text(std::span<const Word> words, double from, double to) {
  return join_word_texts(words_in_range(words, from, to));
}

}  // namespace

std::optional<Clip> place_clip(const RawClip& raw, std::span<const Word> words, std::span<const TranscriptLine> lines) {
  if (words.empty()) return std::nullopt;
  if (!std::isfinite(raw.start) || !std::isfinite(raw.end) || raw.start >= raw.end) return std::nullopt;
  const double v = words.back().end;
  double s = std::min(v, std::max(0.0, raw.start));
  double e = std::min(v, std::max(0.0, raw.end));
  double S = snap(s, lines, words, false);
  double E = snap(e, lines, words, true);
  // With S = 100 and E = 180 the length is 80, so E moves to the last line end up to 160: of 150,
  // 158 and 163 it takes 158. With no such line end E becomes S, and the length test below drops
  // the clip.
  if (E - S > kLongestSnapped) {
    std::optional<double> cut;
    for (const auto& l : lines)
      if (l.end > S && l.end <= S + kCutLength && (!cut || l.end > *cut)) cut = l.end;
    E = cut.value_or(S);
  }
  if (E - S < kShortest) return std::nullopt;

  Clip clip;
  std::string title(unicode::trim_white_space(raw.title));
  if (title.empty()) title = words_text(words, S, S + kTitleWindow);
  clip.title = std::string(text::cut_chars(text::lossy_utf8(title), kTitleChars));
  clip.hook = std::string(unicode::trim_white_space(raw.hook));
  if (clip.hook.empty()) clip.hook = words_text(words, S, S + kHookWindow);
  clip.reason = std::string(unicode::trim_white_space(raw.reason));
  // Halves away from zero; clamped as a double so the conversion is always defined.
  double score = std::round(raw.score);
  // The negated test also turns NaN into 1.
  if (!(score >= 1)) score = 1;
  if (score > 99) score = 99;
  clip.score = static_cast<std::uint8_t>(score);
  clip.start = padded_start(S);
  // An end snapped past the last word's end (word ends need not rise) is held to it.
  clip.end = padded_end(std::min(E, v));
  return clip;
}

ClipList choose_clips(std::vector<Clip> candidates, std::size_t limit) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Clip& a, const Clip& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.start < b.start;
  });
  ClipList chosen;
  for (auto& c : candidates) {
    if (chosen.size() >= limit) break;
    bool overlaps = std::any_of(chosen.begin(), chosen.end(), [&](const Clip& k) {
      return k.end - kOverlapTolerance > c.start && c.end - kOverlapTolerance > k.start;
    });
    if (!overlaps) chosen.push_back(std::move(c));
  }
  // Numbered after the choice, so ids follow rank without gaps, not time order.
  for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i].id = fmt::format("clip-{:02}", i + 1);
  return chosen;
}

ClipList place_answer(std::span<const RawClip> answer, std::span<const Word> words, std::size_t limit) {
  auto lines = group_transcript_lines(words);
  std::vector<Clip> candidates;
  for (const auto& r : answer)
    if (auto c = place_clip(r, words, lines)) candidates.push_back(std::move(*c));
  return choose_clips(std::move(candidates), limit);
}

}  // namespace kb
