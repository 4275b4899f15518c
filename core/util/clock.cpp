/*
 * Turns the system clock's reading into whole seconds, dropping the fraction.
 */
#include "core/util/clock.hpp"

#include <chrono>

namespace kb {

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace kb
