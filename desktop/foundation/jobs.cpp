/*
 * Maps job ids to stop sources under one mutex, so other threads can cancel a job.
 */
#include "desktop/foundation/jobs.hpp"

namespace kb {

std::stop_token JobRegistry::add(const std::string& job) {
  std::stop_source source;
  std::lock_guard guard(mutex_);
  jobs_[job] = source;
  return source.get_token();
}

void JobRegistry::remove(const std::string& job) {
  std::lock_guard guard(mutex_);
  jobs_.erase(job);
}

void JobRegistry::cancel(const std::string& job) {
  std::lock_guard guard(mutex_);
  // Stop callbacks run inside request_stop with the mutex held, so they must not call the
  // registry.
  if (auto it = jobs_.find(job); it != jobs_.end()) it->second.request_stop();
}

std::size_t JobRegistry::size() const {
  std::lock_guard guard(mutex_);
  return jobs_.size();
}

}  // namespace kb
