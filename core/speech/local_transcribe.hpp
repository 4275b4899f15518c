// Local speech-to-text: a 16 kHz mono WAV file and a ggml speech model in, timed words out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/progress.hpp"

namespace kb::speech {

struct LocalTranscribeOptions {
  std::optional<std::string> language;   // none: the recogniser detects it
  std::optional<std::uint32_t> threads;  // none: processors online, at most 8
  bool use_gpu = true;
  // Gets the recogniser's whole percentages as fractions (42 % as 0.42); none: not told.
  Progress progress;
};

// Reads the WAV file (see read_wav_samples) and transcribes its samples with run_whisper.
CoreResult<Transcript> transcribe_local(const std::filesystem::path& model, const std::filesystem::path& wav,
                                        const LocalTranscribeOptions& options);

// Loads the model, recognises the samples (16 kHz mono, in [-1, 1)) one word per segment, and
// frees everything before returning. No samples give an empty transcript without loading.
CoreResult<Transcript> run_whisper(const std::filesystem::path& model, std::span<const float> samples,
                                   const LocalTranscribeOptions& options);

// The pieces of a run that do not need a model, exposed for their tests.
namespace detail {

// The recogniser thread count: the requested one, else `online` capped at 8, else 4.
int recogniser_threads(std::optional<std::uint32_t> requested, long online);

// The language handed to the recogniser.
std::string recogniser_language(bool multilingual, const std::optional<std::string>& requested);

// The error of a failed recogniser run (result code other than 0).
CoreError run_error(int code);

// One segment as a word: none for blank text and for bracketed or parenthesised notes such as
// "[MUSIC]" or "(laughs)". `t0` and `t1` are in units of 10 ms.
std::optional<Word> segment_word(std::string_view text, std::int64_t t0, std::int64_t t1);

}  // namespace detail

}  // namespace kb::speech
