// The default window icon: "icons/32x32.png", 32 x 32, 8-bit RGBA, compiled in.
#pragma once

#include <span>

namespace kb::shell {

std::span<const unsigned char> window_icon_png();

}  // namespace kb::shell
