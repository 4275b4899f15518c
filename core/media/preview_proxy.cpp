#include "core/media/preview_proxy.hpp"

#include "core/media/encoders.hpp"
#include "core/media/tools.hpp"
#include "core/util/files.hpp"

namespace kb {

namespace fs = std::filesystem;

fs::path preview_partial_path(const fs::path& proxy) { return files::unique_sibling(proxy, ".partial.mp4"); }

std::vector<std::string> preview_proxy_args(const fs::path& source, const fs::path& output, Encoder encoder,
                                            const MediaInfo& info, const FilterSupport& filters) {
  const FixPlan plan = plan_source_fixes(info);
  const FixFilters fixes = fix_filters(FixChain::preview, plan, info.width, info.height, filters);
  // Rounding the width to an even number leaves the scaled pixels a little off square (1281:1280
  // for an 854x480 picture): they are declared square, as the editor draws over them.
  const std::string video = (fixes.first.empty() ? "" : fixes.first + ",") + "scale=-2:540" +
                            (fixes.scale.empty() ? "" : ":" + fixes.scale) + ",setsar=1," +
                            (fixes.last.empty() ? "format=yuv420p" : fixes.last);
  std::vector<std::string> args{"-hide_banner", "-y",    "-v",   "error",  "-i",  tool_path_argument(source).native(),
                                "-map",         "0:v:0", "-map", "0:a:0?", "-vf", video};
  for (auto& a : encoder_args(encoder, 1500000)) args.push_back(std::move(a));
  // BT.709, as a rendered clip: every SDR source, and an HDR one once tone-mapped.
  if (plan.hdr_transfer.empty() || fixes.bt709) {
    args.insert(args.end(), {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
  }
  // Each frame at its source time, in the source's time base: at the fixed rate the MP4 muxer
  // asks for, a stretch at a higher rate than the first is dropped to it and shown late.
  args.insert(args.end(), {"-fps_mode", "vfr", "-enc_time_base:v", "-1"});
  // The sound on the picture's time line, as a rendered clip has it: silence where the source has
  // none (a late start, a hole), so that read back to back it stays with its picture.
  std::string sound = "aresample=async=1:first_pts=0";
  if (!fixes.sound.empty()) sound += "," + fixes.sound;
  args.insert(args.end(), {"-af", sound});
  for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4"}) args.emplace_back(a);
  args.push_back(output.native());
  return args;
}

CoreResult<void> make_preview_proxy(const fs::path& ffmpeg, const fs::path& source, const fs::path& proxy,
                                    Encoder encoder, const MediaInfo& info, const FilterSupport& filters) {
  auto place = files::folder_of(proxy);
  if (!place) return std::unexpected(CoreError::io(place.error()));
  return make_preview_proxy(ffmpeg, source, place->first, place->second, encoder, info, filters);
}

CoreResult<void> make_preview_proxy(const fs::path& ffmpeg, const fs::path& source, const files::Folder& folder,
                                    std::string_view name, Encoder encoder, const MediaInfo& info,
                                    const FilterSupport& filters) {
  // FFmpeg writes the partial file through the descriptor it inherits, never through its name.
  auto partial = files::ToolOutputFile::create(folder, preview_partial_path(fs::path(name)).native());
  if (!partial) return std::unexpected(CoreError::io(partial.error()));
  process::Command command{ffmpeg, preview_proxy_args(source, partial->tool_path(), encoder, info, filters),
                           std::nullopt, media_tool_env()};
  command.inherit = {partial->fd()};
  auto ran = run_tool("ffmpeg", command);
  if (!ran) {
    CoreError error = ran.error();
    if (error.kind == CoreError::Kind::ToolFailed) error.stderr_tail = tail_lines(error.stderr_tail, 12);
    return std::unexpected(std::move(error));
  }
  if (auto published = partial->publish(name); !published) return std::unexpected(CoreError::io(published.error()));
  return {};
}

}  // namespace kb
