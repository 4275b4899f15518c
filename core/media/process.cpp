// Minimal process layer: the streaming child that frame sampling needs.
#include "core/media/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/util/text.hpp"

extern char** environ;

namespace kb::process {

// Lives on the heap behind shared_, so its address stays the same when a Child is moved. The
// collector thread keeps a raw pointer to it, and the lock guards err between that thread and
// stderr_text().
struct Child::Shared {
  mutable std::mutex lock;
  std::string err;  // standard error collected so far (its tail)
};

namespace {

// With 65,536 bytes held, a further read of 4,096 drops the oldest 4,096, so a chatty child cannot
// grow the buffer without bound.
constexpr std::size_t kStderrKeep = 64 * 1024;

// Starts from this process's environment and lays command.env over it: an entry with a value sets
// or replaces the variable, one without a value removes it. The split is at the first '=', so
// "A=b=c" gives the name "A" and the value "b=c".
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [key, value] : command.env) {
    if (value) vars[key] = *value;
    else vars.erase(key);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

// Resets the descriptor to -1, so a second call does nothing and cannot close a number the system
// has since given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<Child, CoreError> Child::spawn(const Command& command, bool discard_stderr) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(CoreError::io_errno(errno));
  int err_pipe[2] = {-1, -1};
  if (!discard_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // The closes below may overwrite errno, so it is saved first.
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(CoreError::io_errno(e));
  }

  // These actions run in the child before the program starts. Both pipes are close-on-exec, but
  // the copies adddup2 makes on 1 and 2 are not, so the program keeps just those ends of them.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (discard_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored SIGPIPE and a blocked signal mask both survive exec. Resetting them lets the child
  // die normally when it writes to a pipe nobody reads.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Group 0 makes the child the leader of a new process group whose id is its own pid; kill()
  // relies on this to signal the group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::string program = command.program.native();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = command.args;
  // Pointers are taken once the vector is complete, because growth could move the strings. args
  // and env must outlive the posix_spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  // While the parent held a write end, its reads would never see end of file, even after the child
  // had exited.
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    return std::unexpected(CoreError::io_errno(rc));
  }

  Child child;
  child.pid_ = pid;
  child.out_fd_ = out_pipe[0];
  child.shared_ = std::make_unique<Shared>();
  if (err_pipe[0] >= 0) {
    Shared* shared = child.shared_.get();
    int fd = err_pipe[0];
    // Drains standard error as it arrives, so the child cannot block on a full pipe while the
    // caller reads only its output. The thread owns fd and ends at end of file or on a read error.
    child.err_thread_ = std::thread([shared, fd] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(shared->lock);
        shared->err.append(buffer, std::size_t(n));
        if (shared->err.size() > kStderrKeep) shared->err.erase(0, shared->err.size() - kStderrKeep);
      }
      ::close(fd);
    });
  }
  return child;
}

// The source is left with pid_ -1 and reaped_ true, so its destructor neither kills nor waits for
// the process that now belongs here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      pending_(std::move(other.pending_)),
      out_eof_(other.out_eof_),
      shared_(std::move(other.shared_)),
      err_thread_(std::move(other.err_thread_)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_(other.exit_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old child goes into `old`, whose destructor kills and reaps it.
    Child old(std::move(other));
    std::swap(pid_, old.pid_);
    std::swap(out_fd_, old.out_fd_);
    std::swap(pending_, old.pending_);
    std::swap(out_eof_, old.out_eof_);
    std::swap(shared_, old.shared_);
    std::swap(err_thread_, old.err_thread_);
    std::swap(reaped_, old.reaped_);
    std::swap(exit_, old.exit_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
  close_fd(out_fd_);
  if (err_thread_.joinable()) err_thread_.join();
}

// Bytes that read_line() took in beyond its line are handed out first, without waiting. Otherwise
// nullopt means the timeout passed, and 0 means the output ended or failed; a result may be
// shorter than size.
std::optional<std::size_t> Child::read(char* buffer, std::size_t size, std::optional<std::chrono::milliseconds> timeout) {
  if (!pending_.empty()) {
    std::size_t n = std::min(size, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  if (out_eof_ || out_fd_ < 0) return 0;
  if (timeout) {
    pollfd p{out_fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, int(timeout->count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
  }
  for (;;) {
    ssize_t n = ::read(out_fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out_eof_ = true;
      return 0;
    }
    return std::size_t(n);
  }
}

// Waits without a timeout, so a count below size means the output ended early.
std::size_t Child::read_exact(char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = read(buffer + got, size - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  return got;
}

// The timeout covers each wait for more bytes, not the whole line. When it passes, the partial
// line stays in pending_ for the next call. A last line without a terminator is still returned,
// then nullopt.
std::optional<std::string> Child::read_line(std::optional<std::chrono::milliseconds> timeout) {
  for (;;) {
    auto end = pending_.find_first_of("\r\n");
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      // For "ab\r\ncd", end is 2 and skip is 2, which leaves "cd" pending.
      std::size_t skip = (pending_[end] == '\r' && end + 1 < pending_.size() && pending_[end + 1] == '\n') ? 2 : 1;
      pending_.erase(0, end + skip);
      return line;
    }
    if (out_eof_ || out_fd_ < 0) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
    char buffer[4096];
    if (timeout) {
      pollfd p{out_fd_, POLLIN, 0};
      int r;
      do r = ::poll(&p, 1, int(timeout->count()));
      while (r < 0 && errno == EINTR);
      if (r == 0) return std::nullopt;
    }
    ssize_t n;
    do n = ::read(out_fd_, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0) out_eof_ = true;
    else pending_.append(buffer, std::size_t(n));
  }
}

void Child::kill() {
  // The negative pid addresses the whole group, so helpers the child started in it die too. Once
  // reaped, the pid may belong to another process, hence the check.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

// Only the first call waits for the process; later ones return the stored result.
Exit Child::wait() {
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r == pid_) {
      if (WIFEXITED(status)) exit_.code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) exit_.signal = WTERMSIG(status);
    }
  }
  // The join lasts until the write end of standard error is closed everywhere, after which
  // stderr_text() has its final content.
  if (err_thread_.joinable()) err_thread_.join();
  return exit_;
}

std::string Child::stderr_text() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->lock);
  return text::lossy_utf8(shared_->err);
}

}  // namespace kb::process
