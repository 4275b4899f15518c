#include "core/media/audio.hpp"

#include "core/media/tools.hpp"
#include "core/util/files.hpp"

namespace kb {

CoreResult<void> extract_audio(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                               const std::filesystem::path& output) {
  if (auto made = files::tool_output(output); !made) return std::unexpected(CoreError::io(made.error()));
  // The samples on the video's time line, a late start and the holes as silence: the words are
  // timed by where they fall in the file.
  process::Command command{ffmpeg,
                           {"-hide_banner", "-y", "-v", "error", "-i", tool_path_argument(input).native(), "-vn", "-af",
                            "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
                            tool_path_argument(output).native()},
                           std::nullopt,
                           media_tool_env()};
  auto ran = run_tool("ffmpeg", command);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace kb
