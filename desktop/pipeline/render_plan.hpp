// Building a clip's render plan from the project folder's transcript, a probe of the source,
// the caption style and the face-following keyframes (kept per clip range in "reframe").
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/captions/aspect.hpp"
#include "core/clips/clip.hpp"
#include "core/media/render_plan.hpp"
#include "core/transcript/transcript.hpp"
#include "desktop/state.hpp"

namespace kb {

// Grouping limits of the caption lines.
inline constexpr std::size_t kCaptionWordsPerLine = 4;
inline constexpr std::size_t kCaptionCharsPerLine = 16;
inline constexpr double kCaptionMaxGap = 0.6;
inline constexpr double kCaptionLinger = 0.4;
inline constexpr double kShortestClip = 0.5;
inline constexpr double kReframeShare = 0.98;

// The caption lines of the plan's stretch [start, end) of the transcript's words, in seconds
// from `start`.
std::vector<CaptionLine> group_caption_lines(std::span<const Word> words, double start, double end);

// "12.30-47.05-vertical.json": the clip's own start and end, before any clamping.
std::string keyframes_file_name(double start, double end, Aspect aspect);
// Pretty JSON through "<name>.tmp" and a rename. Error: the operating system's text.
std::expected<void, std::string> write_keyframes_file(const std::filesystem::path& path,
                                                      const std::vector<CropKeyframe>& keyframes);
// The stored list (objects or [t, cx, cy] arrays); none when missing or invalid.
std::optional<std::vector<CropKeyframe>> read_keyframes_file(const std::filesystem::path& path);

std::expected<RenderPlan, std::string> build_render_plan(const FfmpegTools& tools, const std::filesystem::path& project_dir,
                                                         const std::filesystem::path& source, const Clip& clip,
                                                         Aspect aspect, const std::optional<std::string>& style_id,
                                                         const std::optional<std::string>& font);

}  // namespace kb
