// Reading the 16 kHz mono 16-bit PCM WAV file that audio extraction writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.hpp"

namespace kb::speech {

// The samples of a 16 kHz, one-channel, signed 16-bit PCM WAV file, each divided by 32768.
// Chunks other than "fmt " and "data" are skipped. Malformed files fail with `Transcription`;
// a well-formed file of another format fails with `Invalid`.
CoreResult<std::vector<float>> read_wav_samples(const std::filesystem::path& path);

// What a WAV file's header says, read up to the start of its samples (failures as above).
struct WavLayout {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bytes_per_sample = 0;  // per channel
  std::uint64_t data_offset = 0;       // where the samples start
  std::uint32_t data_length = 0;       // the bytes of samples the header promises
  std::uint64_t file_size = 0;
};
CoreResult<WavLayout> read_wav_layout(const std::filesystem::path& path);

}  // namespace kb::speech
