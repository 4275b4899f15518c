// PipelineState: what the media pipeline shares for the whole run: the FFmpeg tools and what
// they can do, the project library and the projects at work.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/media/encoder.hpp"
#include "core/media/source_fixes.hpp"
#include "core/media/tools.hpp"
#include "desktop/foundation/once_cell.hpp"
#include "desktop/pipeline/project_jobs.hpp"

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

  PipelineState();
  ~PipelineState();
};

}  // namespace kb
