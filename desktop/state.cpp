/*
 * Keeps one stop source per job id under jobs_mutex, so a cancel from another thread reaches the
 * token that register_job handed out.
 */
#include "desktop/state.hpp"

namespace kb {

PipelineState::PipelineState() = default;
PipelineState::~PipelineState() = default;

std::stop_token register_job(PipelineState& state, const std::string& job) {
  std::stop_source source;
  std::lock_guard guard(state.jobs_mutex);
  state.jobs[job] = source;
  return source.get_token();
}

void unregister_job(PipelineState& state, const std::string& job) {
  std::lock_guard guard(state.jobs_mutex);
  state.jobs.erase(job);
}

void cancel_job(PipelineState& state, const std::string& job) {
  std::lock_guard guard(state.jobs_mutex);
  // An id that is unknown or already unregistered is ignored.
  if (auto it = state.jobs.find(job); it != state.jobs.end()) it->second.request_stop();
}

}  // namespace kb
