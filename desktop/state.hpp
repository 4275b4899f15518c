// PipelineState: the one shared application state, held for the whole run.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

}  // namespace kb
