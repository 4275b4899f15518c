#include "core/media/thumbnail.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/media/tools.hpp"
#include "core/util/files.hpp"

namespace kb {

std::string thumbnail_seek_text(double duration) {
  double t = std::isfinite(duration) ? std::min(30.0, std::max(0.0, 0.1 * duration)) : 0.0;
  return fmt::format("{:.2f}", t);
}

CoreResult<void> make_thumbnail(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                const std::filesystem::path& output, double duration, bool square_pixels) {
  // Through a temporary and a rename: a killed or failed run never leaves an empty image that
  // would pass for a finished one.
  const std::filesystem::path temporary = files::unique_sibling(output, ".tmp.jpg");
  if (auto made = files::tool_output(temporary); !made) return std::unexpected(CoreError::io(made.error()));
  process::Command command{ffmpeg,
                           {"-hide_banner", "-y", "-v", "error", "-ss", thumbnail_seek_text(duration), "-i",
                            tool_path_argument(input).native(), "-frames:v", "1", "-vf",
                            square_pixels ? "scale=480:-2" : "scale=480:'2*trunc(240/dar)',setsar=1", "-q:v", "4",
                            tool_path_argument(temporary).native()},
                           std::nullopt,
                           media_tool_env()};
  auto ran = run_tool("ffmpeg", command);
  std::error_code ec;
  if (ran && std::filesystem::file_size(temporary, ec) == 0 && !ec)
    ran = std::unexpected(CoreError::invalid("ffmpeg wrote an empty thumbnail"));
  if (!ran) {
    files::remove_quietly(temporary);
    return std::unexpected(ran.error());
  }
  if (auto published = files::publish(temporary, output); !published)
    return std::unexpected(CoreError::io(published.error()));
  return {};
}

}  // namespace kb
