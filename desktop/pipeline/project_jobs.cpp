#include "desktop/pipeline/project_jobs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/file_lock.hpp"
#include "desktop/foundation/project_dir.hpp"

namespace kb {

namespace {

constexpr off_t kJobsByte = 1;
constexpr off_t kExportByte = 2;

// Why an analysis cannot lock its project.
std::string refusal(const std::filesystem::path& lock_path, int error) {
  if (error == ELOOP || error == EEXIST || error == EISDIR || error == ENXIO)
    return fmt::format(
        "Couldn't lock this project for analysis: {} is a link or not a regular file. Remove it and "
        "try again.",
        text::path_text(lock_path));
  return fmt::format("Couldn't lock this project for analysis: {}", text::os_error(error));
}

}  // namespace

ProjectJobs::Entry ProjectJobs::begin(const std::filesystem::path& project_dir, ProjectJob job,
                                      const std::function<void()>& clear_leftovers) {
  // Without a stop source the wait cannot be cancelled: only a lock that cannot be had refuses.
  auto entry = begin(project_dir, job, clear_leftovers, WaitOptions{});
  if (!entry) throw std::runtime_error(entry.error());
  return std::move(*entry);
}

std::expected<ProjectJobs::Entry, std::string> ProjectJobs::begin(const std::filesystem::path& project_dir,
                                                                  ProjectJob job,
                                                                  const std::function<void()>& clear_leftovers,
                                                                  const WaitOptions& wait) {
  auto project = files::Folder::open(project_dir);
  // A folder that cannot be opened is a lock that cannot be had (the descriptor -1 fails).
  return begin_in(project ? project->fd() : -1, project_dir, job, clear_leftovers, wait);
}

ProjectJobs::Entry ProjectJobs::begin(const files::Folder& project, ProjectJob job,
                                      const std::function<void()>& clear_leftovers) {
  // Without a stop source the wait cannot be cancelled: only a lock that cannot be had refuses.
  auto entry = begin(project, job, clear_leftovers, WaitOptions{});
  if (!entry) throw std::runtime_error(entry.error());
  return std::move(*entry);
}

std::expected<ProjectJobs::Entry, std::string> ProjectJobs::begin(const files::Folder& project, ProjectJob job,
                                                                  const std::function<void()>& clear_leftovers,
                                                                  const WaitOptions& wait) {
  return begin_in(project.fd(), project.path(), job, clear_leftovers, wait);
}

std::expected<ProjectJobs::Entry, std::string> ProjectJobs::begin_in(int folder_fd,
                                                                     const std::filesystem::path& project_dir,
                                                                     ProjectJob job,
                                                                     const std::function<void()>& clear_leftovers,
                                                                     const WaitOptions& wait) {
  const bool analysis = job == ProjectJob::analysis;
  const std::string cancelled = "cancelled";
  bool announced = false;
  auto waiting = [&] {
    if (!std::exchange(announced, true) && wait.waiting) wait.waiting();
  };
  // One key whichever way the folder was named (the export's folder comes resolved).
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(project_dir, ec);
  std::string key = (ec ? project_dir.lexically_normal() : resolved).native();
  bool alone_here = false;
  {
    // This process's analyses queue here, so at most one of them waits for the folder's lock.
    std::unique_lock lock(mutex_);
    if (analysis && projects_[key].analysing) {
      lock.unlock();
      waiting();
      lock.lock();
      if (!changed_.wait(lock, wait.cancel, [&] { return !projects_[key].analysing; }))
        return std::unexpected(cancelled);
    }
    Counts& counts = projects_[key];
    alone_here = counts.jobs == 0;
    ++counts.jobs;
    if (analysis) counts.analysing = true;
  }
  Entry entry(*this, std::move(key), analysis);

  if (analysis) {
    entry.folder_fd_ = lock_folder(folder_fd, {waiting, wait.cancel});
    if (entry.folder_fd_ < 0) {
      if (errno == ECANCELED) return std::unexpected(cancelled);
      // Removed between the folder's making and its lock.
      if (errno == ENOENT) return std::unexpected(std::string(kProjectGone));
      return std::unexpected(fmt::format("Couldn't lock this project for analysis: {}", text::os_error(errno)));
    }
  }
  const auto lock_path = project_dir / kJobsLockFileName;
  auto unlocked = [&](int error) -> std::expected<Entry, std::string> {
    if (entry.lock_fd_ >= 0) ::close(std::exchange(entry.lock_fd_, -1));
    if (analysis) return std::unexpected(refusal(lock_path, error));
    // Without the lock another process's work cannot be told from a leftover: nothing is cleared.
    log::app()->warn("could not lock the project path={} error={}", text::path_text(lock_path), text::os_error(error));
    return std::move(entry);
  };
  // A lock taken on a "jobs.lock" that was removed or replaced meanwhile is taken again on the
  // file the name holds now, which is the one every later job locks.
  for (;;) {
    entry.lock_fd_ = open_lock_file(folder_fd, kJobsLockFileName);
    if (entry.lock_fd_ < 0) return unlocked(errno);
    // Taken first, so a removal never takes an export at its start for another job. It only
    // tells a removal what is at work: an export goes on without it.
    if (job == ProjectJob::export_clips && !lock_byte(entry.lock_fd_, F_RDLCK, kExportByte, true))
      log::app()->warn("could not mark the export path={} error={}", text::path_text(lock_path), text::os_error(errno));
    if (clear_leftovers && alone_here && lock_byte(entry.lock_fd_, F_WRLCK, kJobsByte, false)) {
      if (!still_named(entry.lock_fd_, folder_fd, kJobsLockFileName)) {
        ::close(std::exchange(entry.lock_fd_, -1));
        continue;
      }
      try {
        clear_leftovers();
      } catch (const std::exception& e) {
        log::app()->warn("could not clear leftovers error={}", e.what());
      }
    }
    // Turns the clearing's exclusive lock into a shared one, or waits out another's clearing.
    if (!lock_byte(entry.lock_fd_, F_RDLCK, kJobsByte, true)) return unlocked(errno);
    if (still_named(entry.lock_fd_, folder_fd, kJobsLockFileName)) return entry;
    ::close(std::exchange(entry.lock_fd_, -1));
  }
}

std::expected<ProjectJobs::Removal, const char*> ProjectJobs::hold_for_removal(
    const std::filesystem::path& project_dir) {
  Removal hold;
  hold.folder_fd_ = ::open(project_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (hold.folder_fd_ < 0) return hold;
  // Only a lock held elsewhere refuses; a lock that cannot be asked for holds nothing, and the
  // removal goes on as it would have without it.
  auto busy = [](int error) { return error == EAGAIN || error == EACCES || error == EWOULDBLOCK; };
  if (::flock(hold.folder_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (busy(errno)) return std::unexpected(kBusyAnalysing);
    return hold;
  }
  for (;;) {
    hold.lock_fd_ = open_lock_file(hold.folder_fd_, kJobsLockFileName);
    if (hold.lock_fd_ < 0) return hold;
    for (auto [byte, text] : {std::pair{kExportByte, kBusyExporting}, std::pair{kJobsByte, kBusyPreviewing}}) {
      if (lock_byte(hold.lock_fd_, F_WRLCK, byte, false)) continue;
      if (busy(errno)) return std::unexpected(text);
      return hold;
    }
    if (still_named(hold.lock_fd_, hold.folder_fd_, kJobsLockFileName)) return hold;
    ::close(std::exchange(hold.lock_fd_, -1));
  }
}

ProjectJobs::Removal::~Removal() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

ProjectJobs::Entry::~Entry() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
  if (!jobs_) return;
  std::lock_guard lock(jobs_->mutex_);
  auto it = jobs_->projects_.find(key_);
  if (it == jobs_->projects_.end()) return;
  if (analysis_) it->second.analysing = false;
  if (--it->second.jobs == 0) jobs_->projects_.erase(it);
  jobs_->changed_.notify_all();
}

}  // namespace kb
