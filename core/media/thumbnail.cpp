#include "core/media/thumbnail.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/media/tools.hpp"

namespace kb {

std::string thumbnail_seek_text(double duration) {
  double t = std::isfinite(duration) ? std::min(30.0, std::max(0.0, 0.1 * duration)) : 0.0;
  return fmt::format("{:.2f}", t);
}

CoreResult<void> make_thumbnail(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                const std::filesystem::path& output, double duration) {
  process::Command command{ffmpeg,
                           {"-hide_banner", "-y", "-v", "error", "-ss", thumbnail_seek_text(duration), "-i",
                            tool_path_argument(input).native(), "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4",
                            tool_path_argument(output).native()},
                           std::nullopt,
                           {}};
  auto ran = run_tool("ffmpeg", command);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace kb
