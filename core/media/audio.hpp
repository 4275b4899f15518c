// The soundtrack of a source as the 16 kHz mono 16-bit PCM WAV speech-to-text reads, from the
// file's time 0 with silence where the source has no sound.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace kb {

// Overwrites `output`, made first as a file of ours (files::tool_output). ToolFailed (for example for a source without
// sound) or Io.
CoreResult<void> extract_audio(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                               const std::filesystem::path& output);

}  // namespace kb
