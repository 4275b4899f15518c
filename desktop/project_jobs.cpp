#include "desktop/project_jobs.hpp"

namespace kb {

ProjectJobs::Entry ProjectJobs::begin(const std::filesystem::path& project_dir, bool analysis) {
  // One key whichever way the folder was named (the export's folder comes resolved).
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(project_dir, ec);
  std::string key = (ec ? project_dir.lexically_normal() : resolved).native();
  std::unique_lock lock(mutex_);
  if (analysis) changed_.wait(lock, [&] { return !projects_[key].analysing; });
  Counts& counts = projects_[key];
  bool alone = counts.jobs == 0;
  ++counts.jobs;
  if (analysis) counts.analysing = true;
  return Entry(*this, std::move(key), analysis, alone);
}

ProjectJobs::Entry::~Entry() {
  if (!jobs_) return;
  std::lock_guard lock(jobs_->mutex_);
  auto it = jobs_->projects_.find(key_);
  if (it == jobs_->projects_.end()) return;
  if (analysis_) it->second.analysing = false;
  if (--it->second.jobs == 0) jobs_->projects_.erase(it);
  jobs_->changed_.notify_all();
}

}  // namespace kb
