/*
 * Turns timed words into JSON text and back, and derives readable lines from them. Both loaders
 * hand their bytes to read_transcript, which parses, checks for an object and maps it by the
 * Record tables, while write_transcript builds the same shape by hand, so the keys in the two
 * places must stay in step. group_transcript_lines cuts the words at pauses and sentence ends
 * found by ends_sentence, and join_word_texts makes the text of each line. The spans handed out
 * are views, valid only while the caller's words live.
 */
#include "core/transcript/transcript.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/util/files.hpp"
#include "core/util/json.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

template <>
struct kb::json::Record<kb::Word> {
  static constexpr std::string_view name = "Word";
  static constexpr auto fields = std::make_tuple(required("start", &Word::start), required("end", &Word::end),
                                                 required("text", &Word::text), field("confidence", &Word::confidence));
};

template <>
struct kb::json::Record<kb::Transcript> {
  static constexpr std::string_view name = "Transcript";
  static constexpr auto fields =
      std::make_tuple(field("language", &Transcript::language), required("words", &Transcript::words));
};

namespace kb {

namespace fs = std::filesystem;

std::expected<Transcript, std::string> read_transcript(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(value.error());
  // Checked before the mapping, so that an array or a bare value is reported as the wrong type for
  // the whole document.
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct Transcript"));
  auto transcript = json::read<Transcript>(*value);
  if (!transcript) return std::unexpected(json::with_position(bytes, std::move(transcript.error())));
  return transcript;
}

std::optional<Transcript> load_transcript_file(const fs::path& path) {
  auto bytes = files::read_all(path);
  if (!bytes) return std::nullopt;
  auto transcript = read_transcript(*bytes);
  if (!transcript) return std::nullopt;
  return std::move(*transcript);
}

std::optional<Transcript> load_transcript_file(const files::Folder& folder, std::string_view name) {
  auto bytes = folder.read(name);
  if (!bytes) return std::nullopt;
  auto transcript = read_transcript(*bytes);
  if (!transcript) return std::nullopt;
  return std::move(*transcript);
}

std::expected<void, std::string> write_transcript_file(const files::Folder& folder, std::string_view name,
                                                       const Transcript& transcript) {
  return folder.write_atomic(name, write_transcript(transcript));
}

std::string write_transcript(const Transcript& transcript) {
  json::Json root = json::Json::object();
  // An optional without a value leaves its key out; no null is written.
  if (transcript.language) root["language"] = *transcript.language;
  json::Json words = json::Json::array();
  for (const auto& w : transcript.words) {
    json::Json word = json::Json::object();
    word["start"] = w.start;
    word["end"] = w.end;
    word["text"] = w.text;
    // Single precision, written as its own shortest text (0.9, not 0.8999999761581421).
    if (w.confidence) word["confidence"] = json::float_as_double(*w.confidence);
    words.push_back(std::move(word));
  }
  root["words"] = std::move(words);
  auto text = json::dump_pretty(root);
  // Word texts come from readers that give valid UTF-8; anything else is written lossily.
  if (!text) {
    // The caller's transcript is const, so the repair is made on a copy, and the second call
    // writes that. Both kinds of text, words and language, have to be repaired here, or that call
    // would fail in the same way.
    Transcript copy = transcript;
    for (auto& w : copy.words) {
      if (!text::valid_utf8(w.text)) w.text = text::lossy_utf8(w.text);
    }
    if (copy.language && !text::valid_utf8(*copy.language)) copy.language = text::lossy_utf8(*copy.language);
    return write_transcript(copy);
  }
  return std::move(*text);
}

std::expected<void, std::string> write_transcript_file(const fs::path& path, const Transcript& transcript) {
  // The sibling with the extension replaced by "json.tmp" ("transcript.json.tmp").
  std::string name = path.filename().native();
  // "notes.txt" becomes "notes.json.tmp". A name without a dot, or with just a leading one, is
  // kept whole: ".notes" becomes ".notes.json.tmp".
  auto dot = name.rfind('.');
  std::string tmp_name =
      (dot == std::string::npos || dot == 0) ? name + ".json.tmp" : name.substr(0, dot + 1) + "json.tmp";
  return files::write_atomic_via(path, path.parent_path() / tmp_name, write_transcript(transcript));
}

namespace {

bool starts_without_space(std::string_view word) {
  if (word.empty()) return false;
  switch (word[0]) {
    case '\'':
    case ',':
    case '.':
    case '?':
    case '!':
    case ':':
    case ';':
      return true;
    default:
      break;
  }
  // The switch compares one byte, so this three-byte apostrophe needs a test of its own.
  return word.starts_with("\xE2\x80\x99");  // U+2019
}

}  // namespace

// "Hello", "," and " world" give "Hello, world". A word that is blank after trimming adds neither
// text nor a space.
std::string join_word_texts(std::span<const Word> words) {
  std::string out;
  for (const auto& w : words) {
    auto t = unicode::trim_white_space(w.text);
    if (t.empty()) continue;
    if (!out.empty() && !starts_without_space(t)) out.push_back(' ');
    out.append(t);
  }
  return out;
}

// Looks past closing quotes and brackets: in a text ending with a full stop, a quote and a
// bracket, the last two are skipped and the stop gives true. Empty text, or nothing but such
// closers, gives false.
bool ends_sentence(std::string_view text) {
  std::int32_t i = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i > 0) {
    UChar32 c = 0;
    // Moves i back by one whole character, so the loop always ends. Ill-formed bytes give a
    // negative c, which falls to the default case.
    U8_PREV(s, 0, i, c);
    switch (c) {
      case 0x22:
      case 0x27:
      case 0x29:
      case 0x2019:
      case 0x201D:
        continue;
      case '.':
      case '?':
      case '!':
      case 0x2026:
        return true;
      default:
        return false;
    }
  }
  return false;
}

std::vector<TranscriptLine> group_transcript_lines(std::span<const Word> words) {
  std::vector<TranscriptLine> lines;
  std::size_t first = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The test for the last word comes first, since words[i + 1] exists only when it fails. It
    // also closes the final line, so no word is left over.
    bool close = i + 1 == words.size() || words[i + 1].start - words[i].end >= 0.9 || ends_sentence(words[i].text);
    if (!close) continue;
    // Both indexes are inclusive: first 2 and i 4 make a line of three words.
    lines.push_back(TranscriptLine{join_word_texts(words.subspan(first, i + 1 - first)), words[first].start,
                                   words[i].end, first, i});
    first = i + 1;
  }
  return lines;
}

// Both searches need words in time order, with neither starts nor ends going backwards. Words that
// merely touch the range are left out: for words 0-1, 1-2 and 2-3, the range 1 to 2 gives l = 1
// and h = 2, just the middle one.
std::span<const Word> words_in_range(std::span<const Word> words, double start, double end) {
  auto lo = std::partition_point(words.begin(), words.end(), [&](const Word& w) { return w.end <= start; });
  auto hi = std::partition_point(words.begin(), words.end(), [&](const Word& w) { return w.start < end; });
  auto l = static_cast<std::size_t>(lo - words.begin());
  auto h = static_cast<std::size_t>(hi - words.begin());
  // A range inside a pause, or one with its end before its start, can give h <= l; the unsigned h
  // - l could then wrap.
  if (h <= l) return words.subspan(l, 0);
  return words.subspan(l, h - l);
}

}  // namespace kb
