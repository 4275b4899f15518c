// The jobs at work in each project folder: a starting job learns whether it is alone there (so
// left-over temporaries cannot be anyone's work in progress), and analyses of one project run
// one at a time (they share the project's files).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kb {

class ProjectJobs {
 public:
  class Entry {
   public:
    Entry(ProjectJobs& jobs, std::string key, bool analysis, bool alone)
        : jobs_(&jobs), key_(std::move(key)), analysis_(analysis), alone_(alone) {}
    Entry(Entry&& o) noexcept
        : jobs_(std::exchange(o.jobs_, nullptr)), key_(std::move(o.key_)), analysis_(o.analysis_), alone_(o.alone_) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry();
    // No other job of this project was at work when this one began.
    bool alone() const { return alone_; }

   private:
    ProjectJobs* jobs_;
    std::string key_;
    bool analysis_;
    bool alone_;
  };

  // Counts a job at work in `project_dir` until the entry ends; an analysis first waits for
  // another analysis of the same project to finish.
  Entry begin(const std::filesystem::path& project_dir, bool analysis);

 private:
  struct Counts {
    int jobs = 0;
    bool analysing = false;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Counts> projects_;
};

}  // namespace kb
