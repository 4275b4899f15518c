// The soundtrack of a source as the 16 kHz mono 16-bit PCM WAV speech-to-text reads, from the
// file's time 0 with silence where the source has no sound.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "core/util/files.hpp"

namespace kb {

// How much shorter than the source's sound an extraction may come out.
inline constexpr double kExtractedAudioTolerance = 0.5;

// Writes `output` through a unique temporary sibling renamed over it once checked
// (check_extracted_audio): a failed or short extraction leaves `output` as it was. ToolFailed
// (for example for a source without sound; with `no_space` on a full disk, whatever FFmpeg's exit
// status), Message for a short file, or Io. `expected_seconds` is the source's sound's length, 0
// when unknown.
CoreResult<void> extract_audio(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                               const std::filesystem::path& output, double expected_seconds = 0);
// The same into the entry `name` of `folder`, the temporary beside it, all through the folder.
CoreResult<void> extract_audio(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                               const files::Folder& folder, std::string_view name, double expected_seconds = 0);

// A 16 kHz mono 16-bit WAV file whose header promises whole samples and no more than it holds,
// and whose samples last at least `expected_seconds` less kExtractedAudioTolerance (no check when
// 0). Message: "The sound extracted from this video is incomplete ({held} of {promised} bytes).",
// "… is not 16 kHz mono 16-bit (…)." or "… ends early ({s} of {expected} seconds)."; the reader's
// failure otherwise.
CoreResult<void> check_extracted_audio(const std::filesystem::path& wav, double expected_seconds);

}  // namespace kb
