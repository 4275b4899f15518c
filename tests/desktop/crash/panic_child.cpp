// A small program that fails on purpose, for the crash-report tests.
//
//   kb-panic-child terminate DATA_DIR   panic on a plain thread: the process ends
//   kb-panic-child boundary DATA_DIR    panic caught at a task boundary: the process goes on
//   kb-panic-child hook DATA_DIR SECS   the set-up hook, then wait SECS seconds
//   kb-panic-child tensor DATA_DIR      six threads fail a tensor-library assertion at once
#include <ggml.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/crash/fatal.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/setup_hook.hpp"
#include "desktop/startup.hpp"

int main(int argc, char** argv) {
  kb::prepare_process();
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::filesystem::path dir = argv[2];
  if (mode == "terminate") {
    kb::crash::install_fatal_hook(dir);
    std::thread([] { kb::panic("worker failed for me@example.com"); }).join();
    return 0;
  }
  if (mode == "boundary") {
    kb::crash::install_fatal_hook(dir);
    try {
      kb::panic("task failed with token=abc");
    } catch (const std::exception& e) {
      kb::report_boundary_exception(e.what());
    }
    std::puts("still running");
    return 0;
  }
  if (mode == "tensor") {
    // As the app starts: the abort handler first, the fatal hook once the data folder is known.
    kb::crash::install_tensor_abort_handler();
    kb::crash::install_fatal_hook(dir);
    std::barrier start(6);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&start, i] {
        start.arrive_and_wait();
        GGML_ABORT("worker %d failed for me@example.com", i);
      });
    for (auto& t : threads) t.join();
    return 0;
  }
  if (mode == "hook" && argc >= 4) {
    auto app = std::make_unique<kb::App>();
    app->data_dir_override = dir;
    kb::install_crash_hook(*app);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(std::atof(argv[3]) * 1000)));
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 2;
}
