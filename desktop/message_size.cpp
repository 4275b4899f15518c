#include "desktop/message_size.hpp"

#include <malloc.h>

#include <fmt/format.h>

namespace kb {

namespace {

constexpr std::size_t kMegabyte = std::size_t{1} << 20;
// Below this a message's parse leaves little behind; trimming the heap after every small call
// would cost more than it gives back.
constexpr std::size_t kReleaseFrom = 4 * kMegabyte;

}  // namespace

std::optional<std::string> refuse_large_message(std::size_t bytes) {
  if (bytes <= kMessageLimit) return std::nullopt;
  return fmt::format("The request is too large ({} MB; the limit is {} MB).", (bytes + kMegabyte - 1) / kMegabyte,
                     kMessageLimit / kMegabyte);
}

void release_after_message(std::size_t bytes) {
  if (bytes >= kReleaseFrom) ::malloc_trim(0);
}

}  // namespace kb
