#include "core/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "core/util/text.hpp"

extern char** environ;

namespace kb::process {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed child's pipes are still drained: a grandchild that left the process group
// could otherwise hold them open for ever.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);
// How often a cancel token is looked at while a child runs.
constexpr int kCancelPollMs = 50;
// Standard error kept by a streaming child: the end of it is what messages show.
constexpr std::size_t kStderrKeep = 1 << 20;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Exit exit_from_status(int status) {
  Exit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

// Waits for the child, retrying on EINTR.
Exit reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return exit_from_status(status);
    if (r < 0 && errno == EINTR) continue;
    return Exit{};  // ECHILD: someone else reaped it; nothing is known
  }
}

void kill_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

std::expected<void, CoreError> make_pipe(Pipe& p) {
  int fds[2];
  // O_CLOEXEC: a pipe end must never leak into a child started concurrently by another thread,
  // or the reader of this child would wait for end of file until that other child exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(CoreError::io_errno(errno));
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

// The environment of the child: ours with the command's changes.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    if (command.env.contains(key)) continue;
    out.emplace_back(kv);
  }
  for (const auto& [key, value] : command.env) {
    if (value) out.push_back(key + "=" + *value);
  }
  return out;
}

// Everything the child needs, made before the fork: between fork and exec the child may only
// make system calls (no allocation, no locks).
struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: ours
  const int* inherit = nullptr;
  std::size_t inherit_count = 0;
  int out_write = -1;  // -1: /dev/null
  int err_write = -1;  // -1: /dev/null
  pid_t parent = -1;
};

// A descriptor below 3 would be overwritten while the standard ones are set up.
int above_standard(int fd) { return fd >= 0 && fd < 3 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

// `fd` (close-on-exec) becomes descriptor `target` of the child, inherited by the program.
bool install(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void fail_in_child(int report) {
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void exec_in_child(const Launch& l, int report) {
  // No tool outlives us: the kernel sends SIGKILL when the spawning thread (the spawner, which
  // lives as long as the process) ends, however it ends. Had we died before this line, the
  // child would already belong to another parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report);
  if (::getppid() != l.parent) ::_exit(127);
  // Own process group, so a kill reaches the child's children too.
  if (::setpgid(0, 0) != 0) fail_in_child(report);
  report = above_standard(report);
  int out = above_standard(l.out_write);
  int err = above_standard(l.err_write);
  int null_in = above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int null_out = above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (report < 0 || null_in < 0 || null_out < 0 || (l.out_write >= 0 && out < 0) || (l.err_write >= 0 && err < 0))
    fail_in_child(report);
  if (!install(null_in, 0) || !install(out >= 0 ? out : null_out, 1) || !install(err >= 0 ? err : null_out, 2))
    fail_in_child(report);
  if (l.cwd && ::chdir(l.cwd) != 0) fail_in_child(report);
  // Cleared in the child's own table only: ours keeps close-on-exec for every other child.
  for (std::size_t k = 0; k < l.inherit_count; ++k) {
    if (::fcntl(l.inherit[k], F_SETFD, 0) != 0) fail_in_child(report);
  }
  // SIGPIPE (ignored by this process) and every other signal back to default, nothing blocked.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.program, l.argv, l.envp);
  fail_in_child(report);
}

// Forks and execs on the one thread that starts every child. The parent-death signal belongs
// to the thread that forked, not to the process: a child started from a pool or job thread
// would be killed when that thread ends, while one started from here lives exactly as long as
// the process. posix_spawn cannot ask for the signal, hence fork and exec.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: its thread must outlive every child, up to the process's very end.
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  // The child's id, or the errno of what failed before its program ran.
  std::expected<pid_t, int> launch(const Launch& launch) {
    Request request{&launch};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
    return request.result;
  }

 private:
  struct Request {
    const Launch* launch;
    std::expected<pid_t, int> result = std::unexpected(0);
    bool done = false;
  };

  Spawner() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    // Signals go to other threads; a child starts with them all blocked until it resets them.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      auto result = fork_exec(*request->launch);
      std::lock_guard lock(mutex_);
      request->result = result;
      request->done = true;
      done_.notify_all();
    }
  }

  static std::expected<pid_t, int> fork_exec(const Launch& launch) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    // _Fork: no fork handlers run, the child only makes system calls until exec.
    pid_t pid = ::_Fork();
    if (pid == 0) {
      ::close(report[0]);
      exec_in_child(launch, report[1]);
    }
    int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return std::unexpected(fork_error);
    }
    // The report pipe closes at exec: nothing read means the program runs.
    int child_error = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
      reap(pid);
      return std::unexpected(child_error);
    }
    return pid;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

// Starts the child with standard input from /dev/null, standard output on `out_write` and
// standard error on `err_write` (or /dev/null when -1).
std::expected<pid_t, CoreError> start(const Command& command, int out_write, int err_write) {
  // Relative programs are taken from our own working folder, not the child's.
  // The standard descriptors are the child's own; a number below them would be replaced.
  for (int fd : command.inherit) {
    if (fd < 3) return std::unexpected(CoreError::io_errno(EBADF));
  }
  // Without /proc the child would only say that a name the user never saw does not exist.
  const bool by_proc = !command.inherit.empty() || (command.cwd && command.cwd->native().starts_with("/proc/self/fd/"));
  if (by_proc && ::access("/proc/self/fd", X_OK) != 0) return std::unexpected(CoreError::message(kNoProc));
  std::error_code ec;
  fs::path program = command.program.is_absolute() ? command.program : fs::absolute(command.program, ec);
  if (ec) program = command.program;

  std::vector<std::string> arg_strings;
  arg_strings.reserve(command.args.size() + 1);
  arg_strings.push_back(program.native());
  for (const auto& a : command.args) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Launch launch;
  launch.program = program.c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.cwd = command.cwd ? command.cwd->c_str() : nullptr;
  launch.inherit = command.inherit.data();
  launch.inherit_count = command.inherit.size();
  launch.out_write = out_write;
  launch.err_write = err_write;
  launch.parent = ::getpid();
  auto pid = Spawner::instance().launch(launch);
  if (!pid) return std::unexpected(CoreError::io_errno(pid.error()));
  return *pid;
}

// Reads what is available on `fd` into `sink`; false at end of file or on a read error.
bool read_some(int fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

std::expected<RunResult, CoreError> run(const Command& command, const RunOptions& options) {
  Pipe out, err;
  if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
  if (auto r = make_pipe(err); !r) return std::unexpected(r.error());
  auto pid = start(command, out.write, err.write);
  if (!pid) return std::unexpected(pid.error());
  close_fd(out.write);
  close_fd(err.write);

  RunResult result;
  const auto started = Clock::now();
  std::optional<Clock::time_point> killed_at;
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&result.output.out, &result.output.err};
  int open_count = 2;

  while (open_count > 0) {
    int wait_ms = -1;
    const auto now = Clock::now();
    if (killed_at) {
      auto left = kDrainAfterKill - (now - *killed_at);
      if (left <= Clock::duration::zero()) break;
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else {
      if (options.time_limit) {
        auto left = *options.time_limit - (now - started);
        if (left <= Clock::duration::zero()) {
          result.timed_out = true;
          kill_group(*pid);
          killed_at = now;
          continue;
        }
        wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      if (options.cancel.stop_possible()) {
        if (options.cancel.stop_requested()) {
          result.cancelled = true;
          kill_group(*pid);
          killed_at = now;
          continue;
        }
        wait_ms = wait_ms < 0 ? kCancelPollMs : std::min(wait_ms, kCancelPollMs);
      }
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      kill_group(*pid);
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      if (!read_some(fds[k].fd, *sinks[k])) {
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  result.output.exit = reap(*pid);
  return result;
}

// ---- Child ----------------------------------------------------------------------------------

struct Child::Shared {
  mutable std::mutex mutex;
  std::string err;
  int err_fd = -1;
};

std::expected<Child, CoreError> Child::spawn(const Command& command, bool discard_stderr) {
  Pipe out, err;
  if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
  if (!discard_stderr) {
    if (auto r = make_pipe(err); !r) return std::unexpected(r.error());
  }
  auto pid = start(command, out.write, discard_stderr ? -1 : err.write);
  if (!pid) return std::unexpected(pid.error());
  close_fd(out.write);
  close_fd(err.write);

  Child child;
  child.pid_ = *pid;
  child.out_fd_ = out.read;
  out.read = -1;
  child.shared_ = std::make_unique<Shared>();
  if (!discard_stderr) {
    Shared* shared = child.shared_.get();
    shared->err_fd = err.read;
    err.read = -1;
    child.err_thread_ = std::thread([shared] {
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(shared->err_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard guard(shared->mutex);
        shared->err.append(buf, static_cast<std::size_t>(n));
        if (shared->err.size() > 2 * kStderrKeep) shared->err.erase(0, shared->err.size() - kStderrKeep);
      }
      close_fd(shared->err_fd);
    });
  }
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      pending_(std::move(o.pending_)),
      out_eof_(o.out_eof_),
      shared_(std::move(o.shared_)),
      err_thread_(std::move(o.err_thread_)),
      reaped_(o.reaped_),
      exit_(o.exit_),
      skip_lf_(o.skip_lf_) {
  o.reaped_ = true;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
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

std::optional<std::size_t> Child::read(char* buffer, std::size_t size,
                                       std::optional<std::chrono::milliseconds> timeout) {
  if (size == 0) return 0;
  if (!pending_.empty()) {
    std::size_t n = std::min(size, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  if (out_eof_ || out_fd_ < 0) return 0;
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      wait_ms = left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd pfd{out_fd_, POLLIN, 0};
    int p = ::poll(&pfd, 1, wait_ms);
    if (p < 0) {
      if (errno == EINTR) continue;
      out_eof_ = true;
      return 0;
    }
    if (p == 0) {
      if (deadline && Clock::now() >= *deadline) return std::nullopt;
      continue;
    }
    ssize_t n = ::read(out_fd_, buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    out_eof_ = true;
    return 0;
  }
}

std::size_t Child::read_exact(char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto n = read(buffer + done, size - done);
    if (!n || *n == 0) break;
    done += *n;
  }
  return done;
}

std::optional<std::string> Child::read_line(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    // A line feed right after a carriage return that already ended a line belongs to it.
    if (skip_lf_ && !pending_.empty()) {
      if (pending_[0] == '\n') pending_.erase(0, 1);
      skip_lf_ = false;
    }
    auto end = pending_.find_first_of("\r\n");
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      if (pending_[end] == '\r') {
        if (end + 1 < pending_.size()) {
          pending_.erase(0, end + (pending_[end + 1] == '\n' ? 2 : 1));
        } else {
          pending_.erase(0, end + 1);
          skip_lf_ = true;
        }
      } else {
        pending_.erase(0, end + 1);
      }
      return line;
    }
    if (out_eof_ || out_fd_ < 0) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, std::string());
    }
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      left = rest.count() < 0 ? std::chrono::milliseconds(0) : rest;
    }
    char buf[8192];
    // Read straight from the pipe: `read` would hand back the pending bytes first.
    std::string saved = std::exchange(pending_, std::string());
    auto n = read(buf, sizeof buf, left);
    pending_ = std::move(saved);
    if (!n) return std::nullopt;  // timed out; what was read stays pending
    if (*n == 0) continue;        // end of file: the loop hands out the rest
    pending_.append(buf, *n);
  }
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) kill_group(pid_);
}

Exit Child::wait() {
  if (pid_ > 0 && !reaped_) {
    exit_ = reap(pid_);
    reaped_ = true;
  }
  if (err_thread_.joinable()) err_thread_.join();
  return exit_;
}

std::string Child::stderr_text() const {
  if (!shared_) return {};
  std::lock_guard guard(shared_->mutex);
  return text::lossy_utf8(shared_->err);
}

}  // namespace kb::process
