/*
 * Holds one process-wide handler behind a mutex and passes reported exception texts to it.
 */
#include "desktop/foundation/boundary.hpp"

#include <mutex>

namespace kb {

namespace {

std::mutex boundary_mutex;
std::function<void(const std::string&)> boundary_handler;

}  // namespace

void set_boundary_exception_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard guard(boundary_mutex);
  boundary_handler = std::move(handler);
}

void report_boundary_exception(const std::string& what) {
  std::function<void(const std::string&)> handler;
  {
    // Copied out so the handler runs unlocked and may install another without deadlock.
    std::lock_guard guard(boundary_mutex);
    handler = boundary_handler;
  }
  if (handler) handler(what);
}

}  // namespace kb
