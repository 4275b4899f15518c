// Transcription by OpenAI's audio endpoint: the source's audio cut into compressed chunks of at
// most 20 minutes, each uploaded with the user's key, the word timings merged into one
// transcript measured from the start of the source.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/provider_error.hpp"
#include "core/ai/provider_http.hpp"
#include "core/error.hpp"
#include "core/media/tools.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/files.hpp"
#include "core/util/progress.hpp"

namespace kb {

struct CloudTranscriber {
  std::string base_url;
  std::string api_key;
  std::string model;
  // Connection and request limits of each upload.
  ProviderEndpoints limits;
};

CloudTranscriber new_cloud_transcriber(std::string api_key);

struct AudioChunk {
  std::filesystem::path path;
  double offset = 0;  // seconds from the start of the source
};

// The name every run's chunk folder starts with.
inline constexpr std::string_view kChunkRunPrefix = "chunks-";

// Empties `folder` (its files and earlier runs' chunk folders), cuts the source's audio into
// "chunk000.ogg", "chunk001.ogg", … in a new folder "chunks-XXXXXX" inside it and measures each
// chunk with ffprobe. Every chunk is a regular file of ours (never a link), or the split fails.
// ToolFailed with `no_space` when FFmpeg found the disk full.
CoreResult<std::vector<AudioChunk>> split_audio_chunks(const FfmpegTools& tools, const std::filesystem::path& source,
                                                       const std::filesystem::path& folder);

// The chunks of one run, each named through the run's folder, which is held while this lives
// ("/proc/self/fd/N/chunk000.ogg"): nothing renamed over a folder's name meanwhile is read.
struct AudioChunks {
  std::optional<files::ToolOutputFolder> run;
  std::vector<AudioChunk> chunks;
};
// The same in `folder` (the project's "cloud-audio"), all through its descriptor.
CoreResult<AudioChunks> split_audio_chunks(const FfmpegTools& tools, const std::filesystem::path& source,
                                           const files::Folder& folder);

// The code for a language name the service answers ("English" -> "en"); other names lower-cased.
std::string cloud_language_code(std::string_view name);

// The answer's words with the punctuation and capitals of its full text (one chunk, no offset).
std::vector<Word> words_from_answer(const json::Json& answer);

struct CloudTranscribeOptions {
  std::optional<std::string> language;  // none: the service detects it
  Progress progress;                    // k/n after each chunk; none: not told
};

// Uploads the chunks one after another; the first failure ends it.
std::expected<Transcript, ProviderError> transcribe_cloud(const CloudTranscriber& transcriber,
                                                          const std::vector<AudioChunk>& chunks,
                                                          const CloudTranscribeOptions& options);

}  // namespace kb
