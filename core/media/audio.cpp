/*
 * Pulls the sound of a video into a WAV file with FFmpeg and withholds a result that has the wrong
 * format, is cut off or ends early. The path overload only splits the output into a folder and an
 * entry name; the folder overload creates a temporary, lets FFmpeg fill it, has the checker read
 * it back and then publishes it. Publishing must stay last, since each failure before it returns
 * without touching the entry.
 */
#include "core/media/audio.hpp"

#include <fmt/format.h>

#include "core/media/tools.hpp"
#include "core/speech/wav_reader.hpp"
#include "core/util/files.hpp"

namespace kb {

namespace fs = std::filesystem;

CoreResult<void> check_extracted_audio(const fs::path& wav, double expected_seconds) {
  auto layout = speech::read_wav_layout(wav);
  if (!layout) return std::unexpected(layout.error());
  // Bytes really present after the data offset. The min keeps the unsigned subtraction from
  // wrapping when the header points past the end: a 40-byte file with offset 44 gives 0, not a
  // huge number.
  const std::uint64_t held = layout->file_size - std::min(layout->file_size, layout->data_offset);
  const std::uint64_t frame = std::uint64_t{layout->channels} * layout->bytes_per_sample;
  // What the speech reader takes: anything else is not a sound this extraction makes.
  if (layout->sample_rate != 16000 || layout->channels != 1 || layout->bytes_per_sample != 2)
    return std::unexpected(CoreError::message(
        fmt::format("The sound extracted from this video is not 16 kHz mono 16-bit ({} Hz, {} channels, {} bit).",
                    layout->sample_rate, layout->channels, layout->bytes_per_sample * 8)));
  // Must follow the format check, which has settled `frame` at 1 * 2 = 2 bytes; with 0 channels
  // the remainder would divide by zero. An odd length means half a sample.
  if (layout->data_length > held || layout->data_length % frame != 0)
    return std::unexpected(CoreError::message(
        fmt::format("The sound extracted from this video is incomplete ({} of {} bytes).", held, layout->data_length)));
  const double bytes_per_second =
      static_cast<double>(layout->sample_rate) * layout->channels * layout->bytes_per_sample;
  // At 16000 * 1 * 2 = 32000 bytes per second, 320000 bytes last 10.0 seconds: with the tolerance
  // of 0.5 an expected 10.4 passes and 10.6 fails.
  const double seconds = bytes_per_second > 0 ? layout->data_length / bytes_per_second : 0.0;
  if (expected_seconds > 0 && seconds + kExtractedAudioTolerance < expected_seconds)
    return std::unexpected(CoreError::message(fmt::format(
        "The sound extracted from this video ends early ({:.1f} of {:.1f} seconds).", seconds, expected_seconds)));
  return {};
}

CoreResult<void> extract_audio(const fs::path& ffmpeg, const fs::path& input, const fs::path& output,
                               double expected_seconds) {
  auto place = files::folder_of(output);
  if (!place) return std::unexpected(CoreError::io(place.error()));
  return extract_audio(ffmpeg, input, place->first, place->second, expected_seconds);
}

CoreResult<void> extract_audio(const fs::path& ffmpeg, const fs::path& input, const files::Folder& folder,
                               std::string_view name, double expected_seconds) {
  // A unique temporary per run, written through the descriptor FFmpeg inherits, never its name.
  // The samples on the video's time line, a late start and the holes as silence: the words are
  // timed by where they fall in the file.
  auto partial = files::ToolOutputFile::create(folder, files::unique_name(name, ".tmp.wav"));
  if (!partial) return std::unexpected(CoreError::io(partial.error()));
  // -y is needed because the temporary already exists when FFmpeg opens it, and -f wav because the
  // descriptor path has no extension to tell the format from.
  process::Command command{ffmpeg,
                           {"-hide_banner", "-y", "-v", "error", "-i", tool_path_argument(input).native(), "-vn", "-af",
                            "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f",
                            "wav", partial->tool_path()},
                           std::nullopt,
                           media_tool_env()};
  // The output path refers to this descriptor, so the child must inherit it to write there.
  command.inherit = {partial->fd()};
  auto ran = run_tool("ffmpeg", command);
  if (!ran) return std::unexpected(ran.error());
  if (auto whole = check_extracted_audio(partial->tool_path(), expected_seconds); !whole)
    return std::unexpected(whole.error());
  if (auto published = partial->publish(name); !published) return std::unexpected(CoreError::io(published.error()));
  return {};
}

}  // namespace kb
