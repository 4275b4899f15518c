// The size limit on one message from the page or from kb-call, measured on its text before it
// is parsed: a parsed message costs many times its text, and no real request comes near it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kb {

inline constexpr std::size_t kMessageLimit = std::size_t{64} << 20;

// "The request is too large (N MB; the limit is 64 MB)." for a text over the limit (N rounded
// up, so it never reads as the limit itself), else nothing.
std::optional<std::string> refuse_large_message(std::size_t bytes);

// After a large message has been answered and freed, hands the heap's free pages back to the
// system: the parse leaves them spread over the heap, where free() alone keeps them.
void release_after_message(std::size_t bytes);

}  // namespace kb
