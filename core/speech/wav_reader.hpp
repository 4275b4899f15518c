// Reading the 16 kHz mono 16-bit PCM WAV file that audio extraction writes.
#pragma once

#include <filesystem>
#include <vector>

#include "core/error.hpp"

namespace kb::speech {

// The samples of a 16 kHz, one-channel, signed 16-bit PCM WAV file, each divided by 32768.
// Chunks other than "fmt " and "data" are skipped. Malformed files fail with `Transcription`;
// a well-formed file of another format fails with `Invalid`.
CoreResult<std::vector<float>> read_wav_samples(const std::filesystem::path& path);

}  // namespace kb::speech
