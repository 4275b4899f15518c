// Process start-up shared by the app and kb-call.
#pragma once

#include <string_view>

#include "core/util/log.hpp"

namespace kb {

// Reopens closed standard descriptors on /dev/null and ignores SIGPIPE.
void prepare_process();

// Reads NO_COLOR and SPDLOG_LEVEL and installs the global log set-up.
void install_logging(log::Output output);

// A fatal start-up error: the message on standard error, exit status 101.
[[noreturn]] void fatal_startup(std::string_view message);

}  // namespace kb
