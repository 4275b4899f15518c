/*
 * Gives the process usable standard descriptors, an ignored SIGPIPE and logging, plus an exit that
 * bypasses normal shutdown.
 */
#include "desktop/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/net/http.hpp"

namespace kb {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      // open takes the lowest free number, so with only 1 closed it returns 1 and needs no dup2.
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up must happen before any thread exists.
  net::global_init();
}

void install_logging(log::Output output) {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR leaves colour on.
  bool colour = !(no_color && *no_color);
  log::install(log::filter_from_env(std::getenv("SPDLOG_LEVEL")), colour, output);
}

void fatal_startup(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
  // Skips atexit handlers and static destructors.
  std::_Exit(101);
}

}  // namespace kb
