// How a long task tells its caller how far it has got. There are two units: a share of the
// task, or bytes where the size is the natural measure (a download). A task is cancelled
// through a std::stop_token; a default one never asks to stop. Both travel in the struct of the
// task's knobs, named `<Thing>Options`, as its members `progress` and `cancel`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kb {

// The share of the task done, from 0 to 1.
using Progress = std::function<void(double fraction)>;

// The bytes done so far and the total, when it is known.
using ByteProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

}  // namespace kb
