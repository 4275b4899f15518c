// One small still picture of a source for the library and the interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/util/files.hpp"

namespace kb {

// The seek time as written on the command line: a tenth of the duration within 0..30 s, two
// decimals ("2.50"); "0.00" for a duration that is not finite.
std::string thumbnail_seek_text(double duration);

// One JPEG frame 480 pixels wide at thumbnail_seek_text(duration), through a temporary sibling
// renamed over `output` once it holds an image; a failure leaves `output` as it was. A source of
// non-square pixels is squared first, so the picture shows its display shape.
CoreResult<void> make_thumbnail(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                const std::filesystem::path& output, double duration, bool square_pixels = true);
// The same into the entry `name` of `folder`, the temporary beside it, all through the folder.
CoreResult<void> make_thumbnail(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                const files::Folder& folder, std::string_view name, double duration,
                                bool square_pixels = true);

}  // namespace kb
