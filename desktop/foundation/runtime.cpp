/*
 * Builds the task threads and the blocking pool together on the first call that needs either, and
 * takes both down in shutdown. Tasks and timers reach the threads through io(), which starts
 * everything first. The work guard keeps io_->run() from returning while nothing is queued.
 */
#include "desktop/foundation/runtime.hpp"

#include <algorithm>

namespace kb {

namespace {
// hardware_concurrency() may return 0 when the count is unknown, hence the floor of 2.
unsigned hardware_threads() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::~Runtime() { shutdown(); }

void Runtime::start() {
  std::call_once(started_, [this] {
    io_ = std::make_unique<asio::io_context>();
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
    // Task bodies may wait on the blocking pool, so keep enough task threads for several jobs.
    unsigned task_threads = std::clamp(hardware_threads(), 4u, 8u);
    for (unsigned i = 0; i < task_threads; ++i) threads_.emplace_back([this] { io_->run(); });
    pool_ = std::make_unique<asio::thread_pool>(std::max(8u, hardware_threads() * 2));
  });
}

asio::io_context& Runtime::io() {
  start();
  return *io_;
}

asio::thread_pool& Runtime::pool() {
  start();
  return *pool_;
}

void Runtime::spawn(std::function<void()> task) { asio::post(io(), std::move(task)); }

void Runtime::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(io(), std::chrono::steady_clock::now() + delay);
  // The handler owns the timer: destroying it earlier would cancel the wait.
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

void Runtime::shutdown() {
  if (!io_) return;
  work_.reset();
  // run() returns without taking up tasks still queued.
  io_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  if (pool_) {
    pool_->stop();
    pool_->join();
  }
}

}  // namespace kb
