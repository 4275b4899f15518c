#include "desktop/project_jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

int open_lock_file(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

ProjectJobs::Entry ProjectJobs::begin(const std::filesystem::path& project_dir, bool analysis,
                                      const std::function<void()>& clear_leftovers) {
  // One key whichever way the folder was named (the export's folder comes resolved).
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(project_dir, ec);
  std::string key = (ec ? project_dir.lexically_normal() : resolved).native();
  bool alone_here = false;
  {
    // This process's analyses queue here, so at most one of them waits for the file lock.
    std::unique_lock lock(mutex_);
    if (analysis) changed_.wait(lock, [&] { return !projects_[key].analysing; });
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
    log::app()->warn("could not open the project's lock file path={} error={}", text::lossy_utf8(lock_path.native()),
                     text::os_error(error));
    return entry;
  }
  if (analysis && !lock_byte(entry.lock_fd_, F_WRLCK, kAnalysisByte, true))
    log::app()->warn("could not lock the project for analysis error={}", text::os_error(errno));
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
  return entry;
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
