// The process entry. Until the window lands it starts the services headless and waits.
#include <unistd.h>

#include "core/util/log.hpp"
#include "desktop/app.hpp"
#include "desktop/startup.hpp"

int main() {
  kb::prepare_process();
  kb::install_logging(kb::log::Output::standard_output);
  kb::log::app()->info("Kettlebrim {} started without a window", KB_APP_VERSION);
  return 0;
}
