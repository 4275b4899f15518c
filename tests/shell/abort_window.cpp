// A program that starts as the window does (the tensor library's abort handler, the display, the
// one-copy claim on the session bus, the set-up hook) and then fails a tensor-library assertion
// on six threads at once, for the end-to-end flow of what follows such a failure.
#include <ggml.h>

#include <barrier>
#include <cstdio>
#include <thread>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/crash/fatal.hpp"
#include "desktop/setup_hook.hpp"
#include "desktop/startup.hpp"
#include "shell/instance.hpp"

int main() {
  kb::prepare_process();
  kb::crash::install_tensor_abort_handler();
  kb::install_logging(kb::log::Output::standard_output);
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  if (!kb::shell::claim_instance(false)) return 4;
  auto* app = new kb::App();  // lives until the process ends
  kb::install_crash_hook(*app);
  std::puts("started");
  std::fflush(stdout);
  std::barrier start(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&start, i] {
      start.arrive_and_wait();
      GGML_ABORT("worker %d failed", i);
    });
  for (auto& t : threads) t.join();
  return 0;
}
