#include "core/clips/heuristic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace {

using namespace std::string_view_literals;

constexpr std::array kStrongFirst = {
    "i"sv,     "if"sv,    "why"sv,   "how"sv,    "the"sv,    "you"sv,    "what"sv,   "stop"sv,    "this"sv,    "most"sv,
    "heres"sv, "never"sv, "truth"sv, "here's"sv, "nobody"sv, "listen"sv, "secret"sv, "imagine"sv, "everyone"sv};
constexpr std::array kWeakFirst = {"so"sv,   "or"sv,   "um"sv,   "uh"sv,    "it"sv,    "he"sv,
                                   "and"sv,  "but"sv,  "she"sv,  "that"sv,  "then"sv,  "also"sv,
                                   "like"sv, "yeah"sv, "they"sv, "which"sv, "right"sv, "because"sv};
constexpr std::array kEmotive = {"huge"sv,     "love"sv,     "hate"sv,      "best"sv,      "fail"sv,
                                 "never"sv,    "crazy"sv,    "wrong"sv,     "money"sv,     "worst"sv,
                                 "always"sv,   "nobody"sv,   "insane"sv,    "secret"sv,    "failed"sv,
                                 "massive"sv,  "mistake"sv,  "million"sv,   "success"sv,   "everyone"sv,
                                 "actually"sv, "honestly"sv, "important"sv, "literally"sv, "incredible"sv};
constexpr std::array kHookPhrases = {"the secret"sv,      "the truth"sv,   "nobody talks about"sv, "the biggest"sv,
                                     "the number one"sv,  "the worst"sv,   "the best"sv,           "you need to"sv,
                                     "you have to"sv,     "i realized"sv,  "here's the thing"sv,   "the problem is"sv,
                                     "the reason"sv,      "most people"sv, "changed my life"sv,    "biggest mistake"sv,
                                     "let me tell you"sv, "what if"sv,     "did you know"sv};

// A window's score: the weighted parts below; the weights and the sentence-end part sum to 1.
constexpr double kHookWeight = 0.34;         // how strongly the first line opens
constexpr double kPauseWeight = 0.16;        // clean pauses before and after
constexpr double kSentenceEndWeight = 0.12;  // ends on a finished sentence
constexpr double kOpenEndWeight = 0.048;     // ... or not
constexpr double kPaceWeight = 0.14;         // spoken near a lively pace
constexpr double kEmotionWeight = 0.12;      // emotive words
constexpr double kLengthWeight = 0.12;       // close to the ideal length

constexpr double kFullPause = 1.0;  // seconds of silence that count as a clean cut
constexpr double kIdealWordsPerSecond = 2.9;
constexpr double kPaceFalloff = 0.5;           // pace credit lost per word a second off the ideal
constexpr double kWordsPerEmotiveWord = 25.0;  // one emotive word in this many earns the full part

// A first line's hook value: these parts added up.
constexpr double kStrongFirstWordHook = 0.25;
constexpr double kHookPhraseHook = 0.35;
constexpr double kQuestionHook = 0.25;
constexpr double kNumberHook = 0.15;
constexpr double kCompactLineHook = 0.1;  // a line of a few words, neither a fragment nor a ramble
constexpr std::size_t kCompactLineMinWords = 4;
constexpr std::size_t kCompactLineMaxWords = 18;
constexpr double kWeakFirstWordPenalty = 0.4;

constexpr double kSecondsPerClip = 240;  // one clip aimed for per four minutes of talk
constexpr double kMaxWordOverlap = 0.6;  // Jaccard similarity above which two clips say the same
constexpr double kScoreScale = 99;       // scores are shown as 1..99
constexpr std::size_t kTitleWords = 9;

constexpr std::string_view kReason = "Local heuristic: hook strength, clean boundaries, pacing";

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool word_char(char32_t c) { return c == U'\'' || unicode::is_alphanumeric(c); }

struct Candidate {
  double score;
  std::size_t first_line;
  std::size_t last_line;
};

// A word set: the distinct word keys of a window's tokens, as ids (equal ids exactly when the
// texts are equal), with a membership table for the similarity test.
struct Chosen {
  std::size_t first_line;
  std::size_t last_line;
  double score;
  std::vector<std::uint32_t> words;
  std::vector<bool> member;
};

double jaccard(const std::vector<std::uint32_t>& a, const Chosen& b) {
  std::size_t common = 0;
  for (auto w : a) common += b.member[w] ? 1 : 0;
  std::size_t all = a.size() + b.words.size() - common;
  return static_cast<double>(common) / static_cast<double>(all);
}

std::string make_title(std::string_view text) {
  auto tokens = unicode::split_white_space(text);
  std::string title;
  for (std::size_t k = 0; k < tokens.size() && k < kTitleWords; ++k) {
    if (k) title.push_back(' ');
    title.append(tokens[k]);
  }
  while (!title.empty() && (title.back() == ',' || title.back() == ':' || title.back() == ';')) title.pop_back();
  if (tokens.size() > kTitleWords) title += "\u2026";
  return title;
}

}  // namespace

namespace heuristic {

std::string normal_form(std::string_view token) {
  std::size_t begin = token.size(), end = 0, i = 0;
  while (i < token.size()) {
    std::size_t at = i;
    if (word_char(unicode::next_code_point(token, i))) {
      if (begin == token.size()) begin = at;
      end = i;
    }
  }
  if (begin == token.size()) return {};
  return unicode::to_lower(token.substr(begin, end - begin));
}

double hook_value(std::string_view text) {
  auto tokens = unicode::split_white_space(text);
  std::string first = tokens.empty() ? std::string() : normal_form(tokens.front());
  double h = 0;
  if (!tokens.empty() && in(kStrongFirst, first)) h += kStrongFirstWordHook;
  std::string lower = unicode::to_lower(text);
  for (auto phrase : kHookPhrases) {
    if (lower.find(phrase) != std::string::npos) {
      h += kHookPhraseHook;
      break;
    }
  }
  auto trimmed = unicode::trim_white_space(text);
  if (!trimmed.empty() && trimmed.back() == '?') h += kQuestionHook;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) h += kNumberHook;
  if (tokens.size() >= kCompactLineMinWords && tokens.size() <= kCompactLineMaxWords) h += kCompactLineHook;
  if (!tokens.empty() && in(kWeakFirst, first)) h -= kWeakFirstWordPenalty;
  return h;
}

}  // namespace heuristic

namespace {

// The scoring pass: every window of whole lines between the shortest and longest allowed
// length, scored, best first (equal scores keep their window order).
std::vector<Candidate> score_windows(std::span<const Word> words, const std::vector<TranscriptLine>& lines,
                                     const ClipSearchSettings& settings) {
  // Emotive words counted once per word; windows read them as prefix sums.
  std::vector<std::size_t> emotive_before(words.size() + 1, 0);
  for (std::size_t k = 0; k < words.size(); ++k) {
    emotive_before[k + 1] = emotive_before[k] + (in(kEmotive, heuristic::normal_form(words[k].text)) ? 1 : 0);
  }
  std::vector<double> hook(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) hook[i] = std::clamp(heuristic::hook_value(lines[i].text), 0.0, 1.0);

  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t j = i; j < lines.size(); ++j) {
      double d = lines[j].end - lines[i].start;
      if (d > settings.max_seconds) break;
      if (d < settings.min_seconds) continue;
      std::size_t first_word = lines[i].first_word, last_word = lines[j].last_word;
      double n = static_cast<double>(last_word - first_word + 1);
      double gap_before =
          first_word > 0 ? std::min(kFullPause, lines[i].start - words[first_word - 1].end) : kFullPause;
      double gap_after =
          last_word + 1 < words.size() ? std::min(kFullPause, words[last_word + 1].start - lines[j].end) : kFullPause;
      double ending = ends_sentence(words[last_word].text) ? kSentenceEndWeight : kOpenEndWeight;
      double e = static_cast<double>(emotive_before[last_word + 1] - emotive_before[first_word]);
      double pace = n / std::max(d, 1.0);
      double score = kHookWeight * hook[i] + kPauseWeight * ((gap_before + gap_after) / 2) + ending +
                     kPaceWeight * (1 - std::min(1.0, kPaceFalloff * std::abs(pace - kIdealWordsPerSecond))) +
                     kEmotionWeight * std::min(1.0, e / std::max(n / kWordsPerEmotiveWord, 1.0)) +
                     kLengthWeight * (1 - std::min(1.0, std::abs(d - settings.ideal_seconds) / settings.ideal_seconds));
      candidates.push_back({score, i, j});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return std::strong_order(a.score, b.score) > 0; });
  return candidates;
}

// How many clips to aim for: one per four minutes of talk, within the settings' bounds.
std::size_t target_count(std::span<const Word> words, const ClipSearchSettings& settings) {
  double video = words.empty() ? 0.0 : words.back().end;
  double rounded = std::round(video / kSecondsPerClip);
  std::size_t target = !(rounded > 0) ? 0 : static_cast<std::size_t>(std::min(rounded, 1e18));
  return std::clamp(target, settings.min_clips, settings.max_clips);
}

// The distinct choice: the best windows that overlap no chosen one and, in the first pass,
// share few words with any; a second pass without the word test runs when the first found
// fewer than the minimum.
std::vector<Chosen> choose_distinct(const std::vector<TranscriptLine>& lines, const std::vector<Candidate>& candidates,
                                    std::size_t target, std::size_t min_clips) {
  // Every line's tokens as word keys, looked up once instead of once per window that reads them.
  std::unordered_map<std::string, std::uint32_t> vocabulary;
  std::vector<std::vector<std::uint32_t>> line_words(lines.size());
  for (std::size_t l = 0; l < lines.size(); ++l) {
    for (auto token : unicode::split_white_space(lines[l].text)) {
      auto f = text::word_key(token);
      if (f.empty()) continue;
      auto id = static_cast<std::uint32_t>(vocabulary.size());
      line_words[l].push_back(vocabulary.try_emplace(std::move(f), id).first->second);
    }
  }
  std::vector<std::size_t> seen_in(vocabulary.size(), SIZE_MAX);
  std::size_t window = 0;

  std::vector<Chosen> chosen;
  auto overlaps = [&](const Candidate& c) {
    double s = lines[c.first_line].start, t = lines[c.last_line].end;
    return std::any_of(chosen.begin(), chosen.end(),
                       [&](const Chosen& k) { return lines[k.last_line].end > s && t > lines[k.first_line].start; });
  };
  for (int pass = 1; pass <= 2; ++pass) {
    if (pass == 2 && chosen.size() >= min_clips) break;
    for (const auto& c : candidates) {
      if (chosen.size() >= target) break;
      if (overlaps(c)) continue;
      std::vector<std::uint32_t> set;
      ++window;
      for (std::size_t l = c.first_line; l <= c.last_line; ++l) {
        for (auto w : line_words[l]) {
          if (seen_in[w] == window) continue;
          seen_in[w] = window;
          set.push_back(w);
        }
      }
      if (pass == 1 && !set.empty()) {
        bool similar = std::any_of(chosen.begin(), chosen.end(), [&](const Chosen& k) {
          return !k.words.empty() && jaccard(set, k) > kMaxWordOverlap;
        });
        if (similar) continue;
      }
      std::vector<bool> member(vocabulary.size(), false);
      for (auto w : set) member[w] = true;
      chosen.push_back({c.first_line, c.last_line, c.score, std::move(set), std::move(member)});
    }
  }
  return chosen;
}

// The clips of the chosen windows, with a little air around the words, best first, numbered.
ClipList build_clips(const std::vector<TranscriptLine>& lines, const std::vector<Chosen>& chosen) {
  ClipList clips;
  for (const auto& k : chosen) {
    const auto& first = lines[k.first_line];
    Clip clip;
    clip.start = padded_start(first.start);
    clip.end = padded_end(lines[k.last_line].end);
    double scaled = std::round(k.score * kScoreScale);
    clip.score = static_cast<std::uint8_t>(std::isnan(scaled) ? 1 : std::clamp(scaled, 1.0, kScoreScale));
    clip.title = make_title(first.text);
    clip.hook = first.text;
    clip.reason = std::string(kReason);
    clips.push_back(std::move(clip));
  }
  std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.start < b.start;
  });
  for (std::size_t k = 0; k < clips.size(); ++k) clips[k].id = fmt::format("clip-{:02}", k + 1);
  return clips;
}

}  // namespace

ClipList find_clips_heuristic(std::span<const Word> words, const ClipSearchSettings& settings) {
  auto lines = group_transcript_lines(words);
  if (lines.empty()) return {};
  auto candidates = score_windows(words, lines, settings);
  auto chosen = choose_distinct(lines, candidates, target_count(words, settings), settings.min_clips);
  return build_clips(lines, chosen);
}

}  // namespace kb
