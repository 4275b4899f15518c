// The asynchronous task runtime: a few threads running tasks and timers, and a separate
// blocking pool for media work, transcription and downloads. Started on first use.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace kb {

class Runtime {
 public:
  Runtime() = default;
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a detached task on a runtime thread. Exceptions are the task's own business:
  // callers wrap their bodies (see guard_task).
  void spawn(std::function<void()> task);

  // Runs `task` on a runtime thread after `delay` on the monotonic clock.
  void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task);

  // Runs `work` on the blocking pool and waits for its result. Exceptions travel back.
  template <class F>
  auto blocking(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto result = task->get_future();
    asio::post(pool(), [task] { (*task)(); });
    return result.get();
  }

  asio::io_context& io();
  asio::thread_pool& pool();

  // Stops accepting work and joins every thread (tests and kb-call).
  void shutdown();

 private:
  void start();

  std::once_flag started_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace kb
