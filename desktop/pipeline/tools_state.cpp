/*
 * Finds out what the installed FFmpeg can do and keeps the answers in PipelineState. Callers get
 * the tool pair from ffmpeg_tools first and pass it on to usable_encoders and render_filters,
 * which run ffmpeg only while their cell is empty. list_filters fills the same filter cell as
 * render_filters, so whichever finishes first decides what later renders see.
 */
#include "desktop/pipeline/tools_state.hpp"

#include "core/media/encoders.hpp"
#include "core/media/tools.hpp"
#include "core/process/process.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

std::expected<FfmpegTools, std::string> ffmpeg_tools(PipelineState& state) {
  if (const auto* stored = state.tool_paths.get()) return *stored;
  // The search runs outside the cell's lock: two first callers may both search, the first
  // complete pair is kept.
  auto dirs = tool_search_dirs();
  auto ffmpeg = find_tool("ffmpeg", dirs);
  if (!ffmpeg) return std::unexpected(ffmpeg.error().display());
  auto ffprobe = find_tool("ffprobe", dirs);
  if (!ffprobe) return std::unexpected(ffprobe.error().display());
  return state.tool_paths.set_if_empty(FfmpegTools{std::move(*ffmpeg), std::move(*ffprobe)});
}

// `tools` matters only to the call that fills the cell; later calls get the same list even with
// another ffmpeg.
const std::vector<Encoder>& usable_encoders(PipelineState& state, const FfmpegTools& tools) {
  return state.available_encoders.get_or_init([&] { return detect_encoders(tools.ffmpeg); });
}

namespace {

std::optional<std::string> filter_listing(const std::filesystem::path& ffmpeg) {
  process::Command command{ffmpeg, {"-hide_banner", "-v", "error", "-filters"}, std::nullopt, media_tool_env()};
  auto ran = process::run(command);
  if (!ran) return std::nullopt;
  return text::lossy_utf8(ran->output.out);
}

bool names_subtitles(const std::optional<std::string>& listing) {
  if (!listing) return false;
  // Compares whole words, so a longer name that merely contains "subtitles" does not count.
  for (auto word : unicode::split_white_space(*listing)) {
    if (word == "subtitles") return true;
  }
  return false;
}

// A failed listing gives the default support here but false in names_subtitles: renders go ahead
// on an assumption, while the check reports only what it saw.
FilterSupport support_of(const std::optional<std::string>& listing) {
  return listing ? filter_support_from_listing(*listing) : FilterSupport{};
}

}  // namespace

bool lists_subtitles_filter(const std::filesystem::path& ffmpeg) { return names_subtitles(filter_listing(ffmpeg)); }

bool list_filters(PipelineState& state, const std::filesystem::path& ffmpeg) {
  auto listing = filter_listing(ffmpeg);
  (void)state.render_filters.set_if_empty(support_of(listing));
  // Answers from this run's listing, even when the cell already held an earlier one.
  return names_subtitles(listing);
}

const FilterSupport& render_filters(PipelineState& state, const FfmpegTools& tools) {
  return state.render_filters.get_or_init([&] { return support_of(filter_listing(tools.ffmpeg)); });
}

std::future<bool> take_early_listing(PipelineState& state) {
  std::lock_guard guard(state.early_listing_mutex);
  // Moving the future out leaves an invalid one behind, so a second caller must test valid()
  // before get(). The lock keeps two callers from moving it at once.
  return std::move(state.early_listing);
}

}  // namespace kb
