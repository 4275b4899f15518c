// The one process layer every child process goes through: fork and exec with an argument list
// (never a shell) on one spawner thread, pipes made with O_CLOEXEC, standard input from
// /dev/null, SIGPIPE back to default in the child, the child in its own process group so a kill
// reaches its children, and killed by the kernel when this process dies (parent-death signal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace kb::process {

// Said when a child is to be handed a descriptor as "/proc/self/fd/N" and /proc is not there.
inline constexpr const char* kNoProc =
    "Kettlebrim can't hand files to FFmpeg or yt-dlp because /proc isn't available here. Mount /proc and try again.";

struct Command {
  std::filesystem::path program;             // absolute path (or a bare name looked up on PATH by the caller)
  std::vector<std::string> args;             // without argv[0]
  std::optional<std::filesystem::path> cwd;  // working folder of the child
  // Variables to set (value) or remove (nullopt) in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  // Descriptors of ours (3 or above) the child keeps at the same numbers, such as an output file
  // it writes as "/proc/self/fd/N"; every other one closes at exec.
  std::vector<int> inherit;
};

struct Exit {
  std::optional<int> code;    // exit code when it exited normally
  std::optional<int> signal;  // signal that ended it
  bool success() const { return code && *code == 0; }
};

struct Output {
  Exit exit;
  std::string out;  // standard output, bytes
  std::string err;  // standard error, bytes
};

struct RunOptions {
  std::optional<std::chrono::milliseconds> time_limit;  // the child is killed when it passes
  std::stop_token cancel;                               // polled; a stop request -> the child is killed
};

// Runs to completion with both pipes read at once (poll). Io on start failure.
// `timed_out` / `cancelled` tell why a killed child ended.
struct RunResult {
  Output output;
  bool timed_out = false;
  bool cancelled = false;
};
std::expected<RunResult, CoreError> run(const Command& command, const RunOptions& options = {});

// A running child whose standard output the caller reads as it arrives; standard error is
// drained by a thread of its own and kept (its last lines) for messages.
class Child {
 public:
  static std::expected<Child, CoreError> spawn(const Command& command, bool discard_stderr = false);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child still running

  // Reads up to `size` bytes of standard output; 0 at end of file. Waits at most `timeout`
  // when given (then returns none).
  std::optional<std::size_t> read(char* buffer, std::size_t size,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Reads exactly `size` bytes unless the output ends first; returns the count read.
  std::size_t read_exact(char* buffer, std::size_t size);
  // The next line of standard output without its line end (CR LF, LF or a lone CR count as
  // ends, for progress output); none at end of file. Waits at most `timeout` when given.
  std::optional<std::string> read_line(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // True once standard output has ended and every byte of it has been handed out (tells a
  // timed-out read_line from the end of output).
  bool eof() const { return out_eof_ && pending_.empty(); }

  // SIGKILL to the child's whole process group.
  void kill();
  // Waits (EINTR retried) and joins the standard-error thread.
  Exit wait();
  // Standard error collected so far, decoded lossily.
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  struct Shared;
  Child() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;  // bytes read past the last returned line
  bool out_eof_ = false;
  std::unique_ptr<Shared> shared_;
  std::thread err_thread_;
  bool reaped_ = false;
  Exit exit_;
  bool skip_lf_ = false;  // the last line ended in a carriage return; a line feed next belongs to it
};

}  // namespace kb::process
