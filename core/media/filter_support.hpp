// Which of the optional filters that interlaced and HDR sources need the found FFmpeg has.
#pragma once

#include <string>
#include <string_view>

namespace kb {

// A source needing a filter that is missing renders with the plain chain (and a warning).
struct FilterSupport {
  std::string deinterlacer = "bwdif";  // "bwdif", "yadif", or empty for none
  bool tone_map = true;                // zscale and tonemap
};

// What an `ffmpeg -filters` listing offers of them.
FilterSupport filter_support_from_listing(std::string_view listing);

}  // namespace kb
