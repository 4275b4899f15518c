#include "desktop/state.hpp"

namespace kb {

PipelineState::PipelineState() = default;
PipelineState::~PipelineState() = default;

CancelFlag register_job(PipelineState& state, const std::string& job) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard guard(state.jobs_mutex);
  state.jobs[job] = flag;
  return flag;
}

void unregister_job(PipelineState& state, const std::string& job) {
  std::lock_guard guard(state.jobs_mutex);
  state.jobs.erase(job);
}

void cancel_job(PipelineState& state, const std::string& job) {
  std::lock_guard guard(state.jobs_mutex);
  if (auto it = state.jobs.find(job); it != state.jobs.end()) it->second->store(true);
}

}  // namespace kb
