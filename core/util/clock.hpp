// The wall clock, in the whole seconds that files and the library store.
#pragma once

#include <cstdint>

namespace kb {

// Seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now();

}  // namespace kb
