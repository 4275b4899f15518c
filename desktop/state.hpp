// PipelineState: the one shared application state, held for the whole run.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/media/encoder.hpp"
#include "core/media/tools.hpp"
#include "desktop/once_cell.hpp"

namespace kb {

namespace library {
class Connection;  // the open "library.db"
}

// Set by a cancel request, never reset; shared by the registry entry and the running job.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The project-library slot: the connection opened on first use. `unusable` stands in for a
// poisoned lock: set when an exception escaped while the lock was held.
struct LibrarySlot {
  std::mutex mutex;
  std::shared_ptr<library::Connection> connection;
  bool unusable = false;
};

struct PipelineState {
  OnceCell<FfmpegTools> tool_paths;
  OnceCell<std::vector<Encoder>> available_encoders;

  std::mutex jobs_mutex;
  std::unordered_map<std::string, CancelFlag> jobs;

  LibrarySlot library_db;

  PipelineState();
  ~PipelineState();
};

// Registers a job and returns its new flag; a second registration of an id replaces the entry.
CancelFlag register_job(PipelineState& state, const std::string& job);
void unregister_job(PipelineState& state, const std::string& job);
// Sets the flag registered under `job`; does nothing for an id that is not registered.
void cancel_job(PipelineState& state, const std::string& job);

// Removes the job from the registry when it goes out of scope, on every path.
class JobRegistration {
 public:
  JobRegistration(PipelineState& state, std::string job)
      : state_(state), job_(std::move(job)), flag_(register_job(state_, job_)) {}
  ~JobRegistration() { unregister_job(state_, job_); }
  JobRegistration(const JobRegistration&) = delete;
  JobRegistration& operator=(const JobRegistration&) = delete;
  const CancelFlag& flag() const { return flag_; }

 private:
  PipelineState& state_;
  std::string job_;
  CancelFlag flag_;
};

}  // namespace kb
