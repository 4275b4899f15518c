/*
 * Takes one frame of a video with FFmpeg and stores it as a small JPEG. The overload that takes an
 * output path splits it into an open folder and an entry name, then hands over to the folder
 * overload, which does the work. There the steps must keep their order: create the temporary, run
 * FFmpeg into it, check that it holds bytes, and only then publish it under the final name.
 */
#include "core/media/thumbnail.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/media/tools.hpp"
#include "core/util/files.hpp"

namespace kb {

std::string thumbnail_seek_text(double duration) {
  // The cap is reached at 300 s: 25 s gives "2.50", 600 s gives "30.00". Without the finite test
  // an infinite duration would seek to 30 s.
  double t = std::isfinite(duration) ? std::min(30.0, std::max(0.0, 0.1 * duration)) : 0.0;
  return fmt::format("{:.2f}", t);
}

CoreResult<void> make_thumbnail(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                const std::filesystem::path& output, double duration, bool square_pixels) {
  auto place = files::folder_of(output);
  if (!place) return std::unexpected(CoreError::io(place.error()));
  return make_thumbnail(ffmpeg, input, place->first, place->second, duration, square_pixels);
}

CoreResult<void> make_thumbnail(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                const files::Folder& folder, std::string_view name, double duration,
                                bool square_pixels) {
  // Through a temporary and a rename: a killed or failed run never leaves an empty image that
  // would pass for a finished one. FFmpeg writes it through the descriptor it inherits.
  auto temporary = files::ToolOutputFile::create(folder, files::unique_name(name, ".tmp.jpg"));
  if (!temporary) return std::unexpected(CoreError::io(temporary.error()));
  // "-ss" stands before "-i", so FFmpeg seeks in the input instead of decoding up to that time.
  // Both scales give an even height; for non-square pixels it comes from the display aspect, so
  // 16:9 gives 2*trunc(135) = 270.
  process::Command command{ffmpeg,
                           {"-hide_banner", "-y", "-v", "error", "-ss", thumbnail_seek_text(duration), "-i",
                            tool_path_argument(input).native(), "-frames:v", "1", "-vf",
                            square_pixels ? "scale=480:-2" : "scale=480:'2*trunc(240/dar)',setsar=1", "-q:v", "4", "-f",
                            "mjpeg", temporary->tool_path()},
                           std::nullopt,
                           media_tool_env()};
  command.inherit = {temporary->fd()};
  auto ran = run_tool("ffmpeg", command);
  if (!ran) return std::unexpected(ran.error());
  // A zero exit does not prove a frame was written, for instance when the seek lands past the last
  // one.
  if (auto size = temporary->size(); !size || *size == 0)
    return std::unexpected(CoreError::invalid("ffmpeg wrote an empty thumbnail"));
  if (auto published = temporary->publish(name); !published) return std::unexpected(CoreError::io(published.error()));
  return {};
}

}  // namespace kb
