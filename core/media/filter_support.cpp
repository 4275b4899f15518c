/*
 * Looks for four filter names as whole words in FFmpeg's filter listing and reduces them to a
 * deinterlacer choice and a tone-mapping flag.
 */
#include "core/media/filter_support.hpp"

#include "core/util/unicode.hpp"

namespace kb {

FilterSupport filter_support_from_listing(std::string_view listing) {
  bool bwdif = false, yadif = false, zscale = false, tonemap = false;
  for (auto word : unicode::split_white_space(listing)) {
    bwdif = bwdif || word == "bwdif";
    yadif = yadif || word == "yadif";
    zscale = zscale || word == "zscale";
    tonemap = tonemap || word == "tonemap";
  }
  // bwdif wins when both deinterlacers are listed; tone mapping needs both of its filters.
  return FilterSupport{bwdif ? "bwdif" : yadif ? "yadif" : "", zscale && tonemap};
}

}  // namespace kb
