// The jobs at work in each project folder, in this process and in any other that shares the data
// folder: analyses of one project run one at a time (they share the project's files), and what
// killed runs left behind is cleared only while no job of the project is at work anywhere, so a
// file another job is still writing is never taken for a leftover.
//
// Across processes an analysis holds the project folder's own lock for its whole run: a lock
// file inside the folder can be removed or replaced under a running analysis, the folder itself
// not without taking the analysis's files along. Every job (analysis, export, preview) holds byte 1 of "jobs.lock"
// in the folder shared while it works, and the clearing of leftovers takes that byte
// exclusively without waiting: when that fails some job is at work and nothing is removed. The
// locks belong to the open file (so two jobs of one process exclude each other as two processes
// do), and the kernel drops the locks of a process that dies, so a killed run never blocks the
// next; a run that hangs does, so an analysis's wait for another can be cancelled.
//
// An export also holds byte 2 shared. Removing the project takes all three without waiting (the
// folder's lock, byte 2, byte 1, each exclusively), so it is refused while any job is at work and
// says which; while it holds them no job begins, and one that was waiting finds the project gone.
#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/util/files.hpp"
#include "desktop/foundation/file_lock.hpp"

namespace kb {

inline constexpr const char* kJobsLockFileName = "jobs.lock";

// What a job does in its project.
enum class ProjectJob { analysis, export_clips, preview };

// Why a project cannot be removed now.
inline constexpr const char* kBusyAnalysing = "This project is busy. Wait for its analysis to finish.";
inline constexpr const char* kBusyExporting = "This project is busy. Stop its export first.";
inline constexpr const char* kBusyPreviewing = "This project is busy. Wait for its preview to finish.";

class ProjectJobs {
 public:
  class Entry {
   public:
    Entry(ProjectJobs& jobs, std::string key, bool analysis)
        : jobs_(&jobs), key_(std::move(key)), analysis_(analysis) {}
    Entry(Entry&& o) noexcept
        : jobs_(std::exchange(o.jobs_, nullptr)),
          key_(std::move(o.key_)),
          analysis_(o.analysis_),
          folder_fd_(std::exchange(o.folder_fd_, -1)),
          lock_fd_(std::exchange(o.lock_fd_, -1)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry();

   private:
    friend class ProjectJobs;
    ProjectJobs* jobs_;
    std::string key_;
    bool analysis_;
    int folder_fd_ = -1;  // an analysis's project folder; closing it releases the folder's lock
    int lock_fd_ = -1;    // the project's lock file; closing it releases its locks
  };

  // How an analysis waits for another analysis of its project: `waiting` is called once, just
  // before the first wait; a stop of `cancel` ends the wait.
  using WaitOptions = LockWaitOptions;

  // Every lock of a project held for its removal; closing them ends the hold.
  class Removal {
   public:
    Removal() = default;
    Removal(Removal&& o) noexcept
        : folder_fd_(std::exchange(o.folder_fd_, -1)), lock_fd_(std::exchange(o.lock_fd_, -1)) {}
    Removal(const Removal&) = delete;
    Removal& operator=(const Removal&) = delete;
    Removal& operator=(Removal&&) = delete;
    ~Removal();

   private:
    friend class ProjectJobs;
    int folder_fd_ = -1;
    int lock_fd_ = -1;
  };

  // Holds off every job of `project_dir`, in any process, until the hold ends; refused without
  // waiting while one is at work, with kBusyAnalysing, kBusyExporting or kBusyPreviewing. A
  // folder that is missing or cannot be opened as a folder of its own holds nothing.
  static std::expected<Removal, const char*> hold_for_removal(const std::filesystem::path& project_dir);

  // Counts a job at work in `project_dir` until the entry ends. An analysis first waits for
  // every other analysis of the project, in any process. `clear_leftovers`, when given, runs
  // only when no other job of the project is at work in any process, and no job of the project
  // can begin until it returns. An analysis that cannot be locked is refused, never run
  // alongside another: "cancelled" when `wait.cancel` stopped the wait, else a text saying why.
  // In either case nothing was cleared and no lock is held. Another job that cannot take its
  // lock goes on after a warning (with nothing cleared).
  // The folder's locks are taken through `project`, the folder the job holds, never by its path.
  std::expected<Entry, std::string> begin(const files::Folder& project, ProjectJob job,
                                          const std::function<void()>& clear_leftovers, const WaitOptions& wait);
  // The same without a cancel; for an analysis a refusal throws.
  Entry begin(const files::Folder& project, ProjectJob job, const std::function<void()>& clear_leftovers = {});
  // The same for the folder at `project_dir` (opened here; for callers outside the data folder).
  std::expected<Entry, std::string> begin(const std::filesystem::path& project_dir, ProjectJob job,
                                          const std::function<void()>& clear_leftovers, const WaitOptions& wait);
  Entry begin(const std::filesystem::path& project_dir, ProjectJob job,
              const std::function<void()>& clear_leftovers = {});

 private:
  std::expected<Entry, std::string> begin_in(int folder_fd, const std::filesystem::path& project_dir, ProjectJob job,
                                             const std::function<void()>& clear_leftovers, const WaitOptions& wait);
  struct Counts {
    int jobs = 0;
    bool analysing = false;
  };
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, Counts> projects_;
};

}  // namespace kb
