// Where an exception that reached a task, command or callback boundary ends: as a report to the
// installed handler instead of leaving the thread (which would end the process).
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kb {

// Called with the text of an exception that reached a command or task boundary. The crash
// reporter installs its writer here; the default does nothing.
void set_boundary_exception_handler(std::function<void(const std::string& what)> handler);
void report_boundary_exception(const std::string& what);

// Runs `body` at a task or callback boundary: an exception ends there as a boundary report
// instead of leaving the thread (which would end the process).
template <class F>
void run_guarded(F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    report_boundary_exception(e.what());
  } catch (...) {
    report_boundary_exception("unknown exception");
  }
}

}  // namespace kb
