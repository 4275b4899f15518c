// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace kb::text {

// Bytes decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The operating system's description of an error number in the form "{text} (os error {n})".
std::string os_error(int error_number);

}  // namespace kb::text
