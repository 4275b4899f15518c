// The preview proxy: a small H.264 copy of a source the web view cannot play.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/media/encoder.hpp"
#include "core/media/source_fixes.hpp"
#include "core/util/files.hpp"

namespace kb {

// The sibling FFmpeg writes first, a new one for each run (".preview.mp4.<pid>-<n>.partial.mp4"),
// so two runs never take each other's file for one replaced while it was written.
std::filesystem::path preview_partial_path(const std::filesystem::path& proxy);

// FFmpeg's arguments: 540 lines, even width, yuv420p, the encoder at 1.5 Mbit/s, the first audio
// stream (when there is one) as AAC, the index at the front, an MP4 written to `output` (the
// partial file's descriptor path, which has no extension). The source fixes its probe `info`
// asks for mend picture and sound, as far as `filters` allow.
std::vector<std::string> preview_proxy_args(const std::filesystem::path& source, const std::filesystem::path& output,
                                            Encoder encoder, const MediaInfo& info = {},
                                            const FilterSupport& filters = {});

// Encodes into the partial file and renames it over `proxy`. A failed run removes the partial
// file and is ToolFailed with the last 12 lines of FFmpeg's error output (with `no_space` when
// it found the disk full).
CoreResult<void> make_preview_proxy(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                                    const std::filesystem::path& proxy, Encoder encoder, const MediaInfo& info = {},
                                    const FilterSupport& filters = {});
// The same into the entry `name` of `folder`, the partial file beside it, all through the folder.
CoreResult<void> make_preview_proxy(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                                    const files::Folder& folder, std::string_view name, Encoder encoder,
                                    const MediaInfo& info = {}, const FilterSupport& filters = {});

}  // namespace kb
