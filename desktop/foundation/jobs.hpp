// The jobs registry: every running job by its id, so a `cancel_job` from the page reaches it.
#pragma once

#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

namespace kb {

class JobRegistry {
 public:
  // Registers a job and returns its new token; a second registration of an id replaces the entry.
  std::stop_token add(const std::string& job);
  void remove(const std::string& job);
  // Stops the token registered under `job`; does nothing for an id that is not registered.
  void cancel(const std::string& job);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // A cancel request stops the source; it is never reset. The running job holds its token.
  std::unordered_map<std::string, std::stop_source> jobs_;
};

// Removes the job from the registry when it goes out of scope, on every path.
class JobRegistration {
 public:
  JobRegistration(JobRegistry& jobs, std::string job) : jobs_(jobs), job_(std::move(job)), cancel_(jobs_.add(job_)) {}
  ~JobRegistration() { jobs_.remove(job_); }
  JobRegistration(const JobRegistration&) = delete;
  JobRegistration& operator=(const JobRegistration&) = delete;
  const std::stop_token& cancel() const { return cancel_; }

 private:
  JobRegistry& jobs_;
  std::string job_;
  std::stop_token cancel_;
};

}  // namespace kb
