// Fatal errors: our `panic`, the stack captured where it is raised, and the hook that turns a
// fatal error into a crash report before the previous handler runs.
//
// A fatal error is an exception that reaches a task, command or callback boundary (the thread's
// work fails with its text and the process goes on) or one that reaches std::terminate.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kb {

// A broken invariant: never a failure that callers are expected to handle.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::string location, std::string stack)
      : std::runtime_error(std::move(message)), location_(std::move(location)), stack_(std::move(stack)) {}
  const std::string& location() const { return location_; }  // "file:line"
  const std::string& stack() const { return stack_; }        // captured where it was raised

 private:
  std::string location_;
  std::string stack_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

namespace crash {

// The calling thread's stack, one numbered frame per line, innermost first, without the
// `skip` innermost frames of the capture itself.
std::string capture_stack(int skip = 0);

struct FatalError {
  std::optional<std::string> message;  // none when the payload was not text
  std::string location;                // "file:line", or empty when unknown
  std::string stack;
};

// What the exception being handled says about itself; call inside a catch block or a
// terminate handler. The stack is taken here unless the exception carries its own.
FatalError fatal_error_from_current_exception();

// Writes the "panic" report for one fatal error into `data_dir`/crashes.
void crash_panic_hook(const std::filesystem::path& data_dir, const FatalError& error);

// Chains the crash writer in front of the terminate handler and the boundary handler, once per
// process; later calls do nothing.
void install_fatal_hook(const std::filesystem::path& data_dir);

// Takes over the tensor library's fatal errors (its failed assertions, on any of its threads):
// the first failing thread puts the message on standard error and, once the fatal hook has a
// data folder, writes one "panic" report; the library's abort() follows. Its own handler would
// fork a debugger for every failing thread instead, and those outlive the process holding its
// display, bus and pipe connections. Call first thing in every process that may run it.
void install_tensor_abort_handler();

// "file:line: text", as the tensor library words a fatal error, split into its parts.
FatalError tensor_fatal_error(std::string_view message);

}  // namespace crash
}  // namespace kb
