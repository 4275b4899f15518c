#include "desktop/foundation/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace kb {

namespace {

// Calls `attempt` until it succeeds, fails for another reason than a lock held elsewhere
// (`busy`), or the wait is cancelled.
template <typename Attempt, typename Busy>
Taken poll_lock(Attempt attempt, Busy busy, const LockWaitOptions& wait) {
  constexpr auto kPoll = std::chrono::milliseconds(200);
  std::mutex mutex;
  std::condition_variable_any pause;
  for (bool announced = false;;) {
    if (attempt()) return Taken::yes;
    if (!busy(errno)) return Taken::failed;
    if (!std::exchange(announced, true) && wait.waiting) wait.waiting();
    std::unique_lock lock(mutex);
    // Wakes at once on a cancel; nothing else notifies it.
    pause.wait_for(lock, wait.cancel, kPoll, [] { return false; });
    if (wait.cancel.stop_requested()) return Taken::cancelled;
  }
}

// The descriptor of a taken lock, -1 with errno set otherwise.
int taken_or_closed(int fd, Taken taken) {
  if (taken == Taken::yes) return fd;
  const int error = taken == Taken::cancelled ? ECANCELED : errno;
  ::close(fd);
  errno = error;
  return -1;
}

// A lock file just opened, or -1 with errno set.
int checked_lock_file(int fd) {
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A FIFO or a device opens for writing too, and locks nothing anyone else looks at.
    ::close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

}  // namespace

int open_lock_file(const std::filesystem::path& path) { return open_lock_file(AT_FDCWD, path.c_str()); }

int open_lock_file(int dir_fd, const char* name) {
  return checked_lock_file(::openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
}

int open_lock_file(const files::Folder& folder, std::string_view name) {
  // One entry of the folder: a name with a separator could lead through a link.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  return open_lock_file(folder.fd(), std::string(name).c_str());
}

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

Taken take_byte(int fd, short type, off_t byte, const LockWaitOptions& wait) {
  return poll_lock([&] { return lock_byte(fd, type, byte, false); },
                   [](int error) { return error == EAGAIN || error == EACCES; }, wait);
}

bool still_named(int fd, const std::filesystem::path& path) { return still_named(fd, AT_FDCWD, path.c_str()); }

bool still_named(int fd, int dir_fd, const char* name) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int lock_file(const std::filesystem::path& path, short type, off_t byte, const LockWaitOptions& wait) {
  bool announced = false;
  auto announce = [&] {
    if (!std::exchange(announced, true) && wait.waiting) wait.waiting();
  };
  for (;;) {
    int fd = open_lock_file(path);
    if (fd < 0) return -1;
    fd = taken_or_closed(fd, take_byte(fd, type, byte, {announce, wait.cancel}));
    if (fd < 0 || still_named(fd, path)) return fd;
    ::close(fd);
  }
}

bool still_named(int fd, const files::Folder& folder, std::string_view name) {
  return still_named(fd, folder.fd(), std::string(name).c_str());
}

int lock_file(const files::Folder& folder, std::string_view name, short type, off_t byte, const LockWaitOptions& wait) {
  bool announced = false;
  auto announce = [&] {
    if (!std::exchange(announced, true) && wait.waiting) wait.waiting();
  };
  for (;;) {
    int fd = open_lock_file(folder, name);
    if (fd < 0) return -1;
    fd = taken_or_closed(fd, take_byte(fd, type, byte, {announce, wait.cancel}));
    if (fd < 0 || still_named(fd, folder, name)) return fd;
    ::close(fd);
  }
}

int lock_folder(const files::Folder& folder, const LockWaitOptions& wait) { return lock_folder(folder.fd(), wait); }

int lock_folder(const std::filesystem::path& path, const LockWaitOptions& wait) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const int locked = lock_folder(fd, wait);
  const int error = errno;
  ::close(fd);
  errno = error;
  return locked;
}

int lock_folder(int dir_fd, const LockWaitOptions& wait) {
  // A descriptor of its own: flock belongs to the open file, which then ends with it.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto attempt = [&] {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EINTR) return false;
    }
  };
  return taken_or_closed(fd, poll_lock(
                                 attempt, [](int error) { return error == EWOULDBLOCK; }, wait));
}

}  // namespace kb
