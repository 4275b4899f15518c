#include "core/media/preview_proxy.hpp"

#include "core/media/encoders.hpp"
#include "core/media/tools.hpp"
#include "core/util/files.hpp"

namespace kb {

namespace fs = std::filesystem;

fs::path preview_partial_path(const fs::path& proxy) {
  fs::path partial = proxy;
  partial.replace_extension("partial.mp4");
  return partial;
}

std::vector<std::string> preview_proxy_args(const fs::path& source, const fs::path& proxy, Encoder encoder,
                                            const MediaInfo& info, const FilterSupport& filters) {
  const FixPlan plan = plan_source_fixes(info);
  const FixFilters fixes = fix_filters(FixChain::preview, plan, info.width, info.height, filters);
  const std::string video = (fixes.first.empty() ? "" : fixes.first + ",") + "scale=-2:540" +
                            (fixes.scale.empty() ? "" : ":" + fixes.scale) + "," +
                            (fixes.last.empty() ? "format=yuv420p" : fixes.last);
  std::vector<std::string> args{"-hide_banner", "-y",    "-v",   "error",  "-i",  tool_path_argument(source).native(),
                                "-map",         "0:v:0", "-map", "0:a:0?", "-vf", video};
  for (auto& a : encoder_args(encoder, 1500000)) args.push_back(std::move(a));
  // BT.709, as a rendered clip: every SDR source, and an HDR one once tone-mapped.
  if (plan.hdr_transfer.empty() || fixes.bt709) {
    args.insert(args.end(), {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
  }
  if (!fixes.sound.empty()) args.insert(args.end(), {"-af", fixes.sound});
  for (const char* a : {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}) args.emplace_back(a);
  args.push_back(tool_path_argument(preview_partial_path(proxy)).native());
  return args;
}

CoreResult<void> make_preview_proxy(const fs::path& ffmpeg, const fs::path& source, const fs::path& proxy,
                                    Encoder encoder, const MediaInfo& info, const FilterSupport& filters) {
  fs::path partial = preview_partial_path(proxy);
  // FFmpeg opens the partial file itself: ours first, so a link planted there is not followed.
  if (auto made = files::tool_output(partial); !made) return std::unexpected(CoreError::io(made.error()));
  process::Command command{ffmpeg, preview_proxy_args(source, proxy, encoder, info, filters), std::nullopt,
                           media_tool_env()};
  auto ran = run_tool("ffmpeg", command);
  if (!ran) {
    files::remove_quietly(partial);
    CoreError error = ran.error();
    if (error.kind == CoreError::Kind::ToolFailed) error.stderr_tail = tail_lines(error.stderr_tail, 12);
    return std::unexpected(std::move(error));
  }
  if (auto published = files::publish(partial, proxy); !published)
    return std::unexpected(CoreError::io(published.error()));
  return {};
}

}  // namespace kb
