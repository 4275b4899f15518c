// Advisory locks on lock files shared by every process that uses the data folder. A lock is
// owned by its open file description, not by the process, so two jobs of one process exclude
// each other as two processes do; the kernel drops the locks of a process that dies.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "core/util/files.hpp"

namespace kb {

// Opens (creating when missing) the lock file at `path`; a link there is never followed, and
// anything but a regular file is refused. -1 with errno set on failure.
int open_lock_file(const std::filesystem::path& path);
// The same for the entry `name` of the open folder `dir_fd`.
int open_lock_file(int dir_fd, const char* name);

// Locks one byte of the open file (`type` F_RDLCK or F_WRLCK). `wait` blocks until the lock is
// granted; asking for another kind of lock on a byte already held converts it at once. False
// with errno set when it is not granted.
bool lock_byte(int fd, short type, off_t byte, bool wait);

enum class Taken { yes, failed, cancelled };

// How a caller waits for a lock another holds: `waiting` is called once before the first wait
// (to say so), and a stop of `cancel` ends the wait.
struct LockWaitOptions {
  std::function<void()> waiting;
  std::stop_token cancel;
};

// Takes the byte's lock, polling while another holds it: the kernel's own wait cannot be
// interrupted, and the holder may be a run that hangs.
Taken take_byte(int fd, short type, off_t byte, const LockWaitOptions& wait);

// True while `path` still names the open file `fd`. A lock taken on a file that was removed or
// replaced meanwhile excludes no one who opens the name now: such a lock is taken again.
bool still_named(int fd, const std::filesystem::path& path);
// The same for the entry `name` of the open folder `dir_fd`.
bool still_named(int fd, int dir_fd, const char* name);

// A lock file of its own at `path`, opened and locked (`type` on `byte`, waiting and cancelled
// as `take_byte`) until the name is seen to name the locked file. The descriptor, which the
// caller closes to release the lock; -1 with errno set on failure, ECANCELED when cancelled.
int lock_file(const std::filesystem::path& path, short type, off_t byte, const LockWaitOptions& wait = {});

// The folder at `path` (never reached through a link as its last component), opened and locked
// exclusively (flock), waiting and cancelled as `take_byte`. Unlike a lock file in it, the
// folder cannot be removed or replaced without taking the files at work in it along. The descriptor, which the
// caller closes to release the lock; -1 with errno set on failure, ECANCELED when cancelled.
int lock_folder(const std::filesystem::path& path, const LockWaitOptions& wait = {});

// The open folder `dir_fd` locked as lock_folder does, through a descriptor of its own (which the
// caller closes); `dir_fd` stays open. -1 with errno set on failure, ECANCELED when cancelled.
int lock_folder(int dir_fd, const LockWaitOptions& wait = {});
// The same below the data folder: the lock file `name` (one entry) of the held `folder`, opened
// through its descriptor, never through a link; the folder itself locked through a second
// descriptor of its own.
int open_lock_file(const files::Folder& folder, std::string_view name);
bool still_named(int fd, const files::Folder& folder, std::string_view name);
int lock_file(const files::Folder& folder, std::string_view name, short type, off_t byte,
              const LockWaitOptions& wait = {});
int lock_folder(const files::Folder& folder, const LockWaitOptions& wait = {});

}  // namespace kb
