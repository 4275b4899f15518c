// The once-found FFmpeg tools and usable encoders of PipelineState.
#pragma once

#include <expected>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "desktop/pipeline/state.hpp"

namespace kb {

// The stored tool pair, located first when none is stored yet; a failed lookup is not kept,
// so the next call searches again. Error: the not-found text.
std::expected<FfmpegTools, std::string> ffmpeg_tools(PipelineState& state);

// The stored encoder list, detected with `tools.ffmpeg` on first use; concurrent first callers
// wait for the one detection, and an empty result is kept too.
const std::vector<Encoder>& usable_encoders(PipelineState& state, const FfmpegTools& tools);

// True when `ffmpeg -filters` names the libass "subtitles" filter; false when it cannot run.
bool lists_subtitles_filter(const std::filesystem::path& ffmpeg);

// One `ffmpeg -filters` listing: the subtitles filter, and the render filters kept in `state`
// (once: a listing that cannot run is no evidence of a missing filter and assumes them).
bool list_filters(PipelineState& state, const std::filesystem::path& ffmpeg);

// The kept render filters, listed first when no listing has run yet.
const FilterSupport& render_filters(PipelineState& state, const FfmpegTools& tools);

// The listing started at start-up, once: invalid when none was started or it was taken.
std::future<bool> take_early_listing(PipelineState& state);

}  // namespace kb
