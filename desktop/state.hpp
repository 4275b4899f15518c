// PipelineState: the one shared application state, held for the whole run.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/media/encoder.hpp"
#include "core/media/filter_support.hpp"
#include "core/media/tools.hpp"
#include "desktop/once_cell.hpp"
#include "desktop/project_jobs.hpp"

namespace kb {

namespace library {
class Connection;  // the open "library.db"
}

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
  // The render filters of the start-up listing (or of the first render that needs them).
  OnceCell<FilterSupport> render_filters;
  // The filter listing of the first environment check, started at start-up beside the encoder
  // check; the first `environment` takes it, every later one runs its own.
  std::mutex early_listing_mutex;
  std::future<bool> early_listing;

  std::mutex jobs_mutex;
  // A cancel request stops the source; it is never reset. The running job holds its token.
  std::unordered_map<std::string, std::stop_source> jobs;

  LibrarySlot library_db;
  ProjectJobs project_jobs;

  // Link imports: one tools step at a time, one update of the download index at a time, and
  // what each yt-dlp file (by path, size and modification time) was found to accept.
  std::timed_mutex link_tools_mutex;
  std::mutex download_index_mutex;
  std::mutex ytdlp_probe_mutex;
  std::map<std::string, bool> ytdlp_js_runtimes;

  PipelineState();
  ~PipelineState();
};

// Registers a job and returns its new token; a second registration of an id replaces the entry.
std::stop_token register_job(PipelineState& state, const std::string& job);
void unregister_job(PipelineState& state, const std::string& job);
// Stops the token registered under `job`; does nothing for an id that is not registered.
void cancel_job(PipelineState& state, const std::string& job);

// Removes the job from the registry when it goes out of scope, on every path.
class JobRegistration {
 public:
  JobRegistration(PipelineState& state, std::string job)
      : state_(state), job_(std::move(job)), cancel_(register_job(state_, job_)) {}
  ~JobRegistration() { unregister_job(state_, job_); }
  JobRegistration(const JobRegistration&) = delete;
  JobRegistration& operator=(const JobRegistration&) = delete;
  const std::stop_token& cancel() const { return cancel_; }

 private:
  PipelineState& state_;
  std::string job_;
  std::stop_token cancel_;
};

}  // namespace kb
