// What a pipeline job works with of the application: the command that starts the job fills it
// from App, so the pipeline knows no App.
#pragma once

#include <filesystem>

#include "desktop/foundation/data_dir.hpp"
#include "desktop/foundation/events.hpp"
#include "desktop/foundation/jobs.hpp"
#include "desktop/foundation/runtime.hpp"
#include "desktop/pipeline/state.hpp"

namespace kb {

struct PipelineParts {
  PipelineState& state;
  JobRegistry& jobs;
  Runtime& runtime;
  EventSink& events;
  std::filesystem::path data_dir;  // resolved by the caller; for texts and children only
  // The data folder the app holds open: every file below it is reached through this.
  const DataFolder& data;
};

}  // namespace kb
