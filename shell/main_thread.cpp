/*
 * Runs posted functions in order, either on the GTK main loop through a single pending idle source
 * (post_to_main) or on a thread of its own (SerialWorker). Both take work out under a mutex and
 * run it after unlocking, so a job may post more work without deadlock.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <exception>

#include "core/util/log.hpp"
#include "desktop/dispatcher.hpp"

namespace kb::shell {

namespace {

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;
bool scheduled = false;

// Runs everything queued so far; one idle source at a time keeps the posting order.
gboolean drain(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard guard(queue_mutex);
    batch.swap(queue);
    // Cleared together with the swap, so work posted while the batch runs gets a new idle source.
    scheduled = false;
  }
  for (auto& work : batch) {
    run_guarded([&] { work(); });
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard guard(queue_mutex);
    queue.push_back(std::move(work));
    if (!scheduled) {
      scheduled = true;
      schedule = true;
    }
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

// thread_ is the last member, so the mutex, queue and flag exist before loop() touches them.
SerialWorker::SerialWorker() : thread_([this] { loop(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SerialWorker::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping alone does not end the loop: jobs still queued at destruction run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_guarded([&] { job(); });
  }
}

}  // namespace kb::shell
