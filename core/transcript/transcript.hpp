// Transcript, words and lines.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/files.hpp"

namespace kb {

struct Word {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<float> confidence;
};

struct Transcript {
  std::optional<std::string> language;
  std::vector<Word> words;
};

struct TranscriptLine {
  std::string text;
  double start = 0;
  double end = 0;
  std::size_t first_word = 0;
  std::size_t last_word = 0;
};

// The strict reader of "transcript.json".
std::expected<Transcript, std::string> read_transcript(std::string_view bytes);
// None on any failure (missing, unreadable, invalid).
std::optional<Transcript> load_transcript_file(const std::filesystem::path& path);
// The pretty text of "transcript.json".
std::string write_transcript(const Transcript& transcript);
// Atomic write through the sibling ".tmp".
std::expected<void, std::string> write_transcript_file(const std::filesystem::path& path, const Transcript& transcript);
// The same through `folder`, by the entry's name.
std::optional<Transcript> load_transcript_file(const files::Folder& folder, std::string_view name);
std::expected<void, std::string> write_transcript_file(const files::Folder& folder, std::string_view name,
                                                       const Transcript& transcript);

std::string join_word_texts(std::span<const Word> words);
bool ends_sentence(std::string_view text);
std::vector<TranscriptLine> group_transcript_lines(std::span<const Word> words);
std::span<const Word> words_in_range(std::span<const Word> words, double start, double end);

}  // namespace kb
