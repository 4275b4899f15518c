#include "desktop/pipeline/project_jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "core/util/log.hpp"
#include "core/util/text.hpp"

namespace kb {

namespace {

constexpr off_t kAnalysisByte = 0;
constexpr off_t kJobsByte = 1;

// A lock on one byte of the file, owned by its open file description (not by the process, so a
// second job of this process is refused like another process's job). `wait` blocks until the
// lock is granted; asking for another kind of lock on a byte already held converts it at once.
bool lock_byte(int fd, short type, off_t byte, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

enum class Taken { yes, failed, cancelled };

// Takes the byte's lock, polling while another holds it: the kernel's own wait cannot be
// interrupted, and the holder may be a run that hangs. `waiting` is called before the first wait.
Taken take_byte(int fd, short type, off_t byte, const std::function<void()>& waiting, const std::stop_token& cancel) {
  constexpr auto kPoll = std::chrono::milliseconds(200);
  std::mutex mutex;
  std::condition_variable_any pause;
  for (bool announced = false;;) {
    if (lock_byte(fd, type, byte, false)) return Taken::yes;
    if (errno != EAGAIN && errno != EACCES) return Taken::failed;
    if (!std::exchange(announced, true) && waiting) waiting();
    std::unique_lock lock(mutex);
    // Wakes at once on a cancel; nothing else notifies it.
    pause.wait_for(lock, cancel, kPoll, [] { return false; });
    if (cancel.stop_requested()) return Taken::cancelled;
  }
}

}  // namespace

int open_lock_file(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

ProjectJobs::Entry ProjectJobs::begin(const std::filesystem::path& project_dir, bool analysis,
                                      const std::function<void()>& clear_leftovers) {
  // Without a stop source the wait cannot be cancelled, so there is always an entry.
  return std::move(*begin(project_dir, analysis, clear_leftovers, Wait{}));
}

std::optional<ProjectJobs::Entry> ProjectJobs::begin(const std::filesystem::path& project_dir, bool analysis,
                                                     const std::function<void()>& clear_leftovers, const Wait& wait) {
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
    // This process's analyses queue here, so at most one of them waits for the file lock.
    std::unique_lock lock(mutex_);
    if (analysis && projects_[key].analysing) {
      lock.unlock();
      waiting();
      lock.lock();
      if (!changed_.wait(lock, wait.cancel, [&] { return !projects_[key].analysing; })) return std::nullopt;
    }
    Counts& counts = projects_[key];
    alone_here = counts.jobs == 0;
    ++counts.jobs;
    if (analysis) counts.analysing = true;
  }
  Entry entry(*this, std::move(key), analysis);

  const auto lock_path = project_dir / kJobsLockFileName;
  entry.lock_fd_ = open_lock_file(lock_path);
  if (entry.lock_fd_ < 0) {
    // Without the lock another process's work cannot be told from a leftover: nothing is cleared.
    const int error = errno;
    log::app()->warn("could not open the project's lock file path={} error={}", text::path_text(lock_path),
                     text::os_error(error));
    return entry;
  }
  if (analysis) {
    Taken taken = take_byte(entry.lock_fd_, F_WRLCK, kAnalysisByte, waiting, wait.cancel);
    if (taken == Taken::cancelled) return std::nullopt;
    if (taken == Taken::failed)
      log::app()->warn("could not lock the project for analysis error={}", text::os_error(errno));
  }
  if (clear_leftovers && alone_here && lock_byte(entry.lock_fd_, F_WRLCK, kJobsByte, false)) {
    try {
      clear_leftovers();
    } catch (const std::exception& e) {
      log::app()->warn("could not clear leftovers error={}", e.what());
    }
  }
  // Turns the clearing's exclusive lock into a shared one, or waits out another's clearing.
  if (!lock_byte(entry.lock_fd_, F_RDLCK, kJobsByte, true))
    log::app()->warn("could not lock the project error={}", text::os_error(errno));
  return std::optional<Entry>(std::move(entry));
}

ProjectJobs::Entry::~Entry() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (!jobs_) return;
  std::lock_guard lock(jobs_->mutex_);
  auto it = jobs_->projects_.find(key_);
  if (it == jobs_->projects_.end()) return;
  if (analysis_) it->second.analysing = false;
  if (--it->second.jobs == 0) jobs_->projects_.erase(it);
  jobs_->changed_.notify_all();
}

}  // namespace kb
