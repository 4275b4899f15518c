#include "desktop/crash/fatal.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>

#include "desktop/crash/report.hpp"
#include "desktop/foundation/boundary.hpp"

namespace kb {

namespace crash {

namespace {

std::string demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(symbol);
}

// The unwinder reads each module's full symbol table (functions with internal linkage too) and,
// where the build kept line tables, the file and line. Created once; safe for several threads.
backtrace_state* unwinder() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

struct Frame {
  std::uintptr_t pc = 0;
  std::string function;
  std::string file;  // as the build recorded it: relative to the source root
  int line = 0;
};

void on_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name) static_cast<Frame*>(data)->function = demangle(name);
}

void on_error(void*, const char*, int) {}  // a frame without symbols stays unnamed

int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  // With line tables an inlined call is a frame of its own (same pc); without, the symbol table
  // names the function the pc lies in.
  Frame frame{pc, function ? demangle(function) : std::string(), file ? file : "", line};
  if (frame.function.empty()) backtrace_syminfo(unwinder(), pc, on_symbol, on_error, &frame);
  frames->push_back(std::move(frame));
  return frames->size() >= 128 ? 1 : 0;
}

std::string module_of(std::uintptr_t pc) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || !info.dli_fname || !*info.dli_fname) return "";
  // The file name only: the folder it was loaded from says nothing about the fault.
  return std::filesystem::path(info.dli_fname).filename().string();
}

std::string describe(const Frame& frame) {
  std::string name = frame.function.empty() ? "<unknown>" : frame.function;
  if (!frame.file.empty() && frame.line > 0)
    return fmt::format("{}\n             at {}:{}", name, frame.file, frame.line);
  std::string module = module_of(frame.pc);
  if (module.empty()) return fmt::format("{}\n             at {:#x}", name, frame.pc);
  return fmt::format("{}\n             at {}", name, module);
}

struct Installed {
  std::filesystem::path data_dir;
  std::terminate_handler previous = nullptr;
};

std::atomic<Installed*> installed_hook{nullptr};
std::once_flag install_once;
thread_local bool in_hook = false;

void write_to_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void on_terminate() {
  Installed* installed = installed_hook.load();
  if (!in_hook && installed) {
    in_hook = true;
    try {
      crash_panic_hook(installed->data_dir, fatal_error_from_current_exception());
    } catch (...) {
    }
    in_hook = false;
  }
  if (installed && installed->previous) installed->previous();
  std::abort();
}

void on_boundary_exception(const std::string& what) {
  Installed* installed = installed_hook.load();
  if (in_hook || !installed) return;
  in_hook = true;
  FatalError error;
  try {
    error = fatal_error_from_current_exception();
    if (!error.message) error.message = what;
    crash_panic_hook(installed->data_dir, error);
  } catch (...) {
  }
  in_hook = false;
  // As the default handler would: the message reaches standard error; the process goes on.
  try {
    write_to_stderr(fmt::format("fatal error{}{}: {}\n", error.location.empty() ? "" : " at ", error.location,
                                error.message.value_or(what)));
  } catch (...) {
  }
}

std::atomic<bool> tensor_aborting{false};

void on_tensor_abort(const char* message) {
  // Several of the library's threads can fail at once: the first one reports, the others wait
  // here for the abort() that follows it.
  if (tensor_aborting.exchange(true)) {
    for (;;) ::pause();
  }
  const std::string_view text = message ? message : "";
  try {
    write_to_stderr(std::string(text) + "\n");
    Installed* installed = installed_hook.load();
    if (installed && !in_hook) {
      in_hook = true;
      FatalError error = tensor_fatal_error(text);
      error.stack = capture_stack(1);
      crash_panic_hook(installed->data_dir, error);
      in_hook = false;
    }
  } catch (...) {
  }
}

}  // namespace

FatalError tensor_fatal_error(std::string_view message) {
  FatalError out;
  // The location ends at the first ":<digits>: ".
  for (std::size_t colon = message.find(':'); colon != std::string_view::npos; colon = message.find(':', colon + 1)) {
    std::size_t end = colon + 1;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
    if (end > colon + 1 && message.substr(end, 2) == ": ") {
      out.location = std::string(message.substr(0, end));
      out.message = std::string(message.substr(end + 2));
      return out;
    }
  }
  out.message = std::string(message);
  return out;
}

void install_tensor_abort_handler() { ggml_set_abort_callback(on_tensor_abort); }

[[gnu::noinline]] std::string capture_stack(int skip) {
  std::vector<Frame> frames;
  if (backtrace_state* state = unwinder()) {
    // One more than asked: this function itself.
    backtrace_full(state, 1 + skip, on_frame, on_error, &frames);
  }
  std::string out;
  int index = 0;
  for (const auto& frame : frames) out += fmt::format("{:>4}: {}\n", index++, describe(frame));
  return out;
}

FatalError fatal_error_from_current_exception() {
  FatalError out;
  std::exception_ptr current = std::current_exception();
  if (!current) {
    out.stack = capture_stack(1);
    return out;
  }
  try {
    std::rethrow_exception(current);
  } catch (const Panic& p) {
    out.message = p.what();
    out.location = p.location();
    out.stack = p.stack();
  } catch (const std::exception& e) {
    out.message = e.what();
    out.stack = capture_stack(1);
  } catch (...) {
    out.stack = capture_stack(1);
  }
  return out;
}

void crash_panic_hook(const std::filesystem::path& data_dir, const FatalError& error) {
  std::string message = error.message.value_or("panic");
  std::string detail =
      fmt::format("at {}\n{}", error.location.empty() ? "unknown location" : error.location, error.stack);
  write_crash_report(data_dir / kCrashFolder, build_crash_report("panic", message, detail));
}

void install_fatal_hook(const std::filesystem::path& data_dir) {
  std::call_once(install_once, [&] {
    // Owned for the rest of the process: the handlers may run during exit.
    auto* hook = new Installed{data_dir, nullptr};
    hook->previous = std::get_terminate();
    installed_hook.store(hook);
    std::set_terminate(on_terminate);
    set_boundary_exception_handler(on_boundary_exception);
  });
}

}  // namespace crash

[[gnu::noinline]] void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), fmt::format("{}:{}", where.file_name(), where.line()), crash::capture_stack(1));
}

}  // namespace kb
