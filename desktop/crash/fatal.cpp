#include "desktop/crash/fatal.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "desktop/crash/report.hpp"
#include "desktop/dispatcher.hpp"

namespace kb {

namespace crash {

namespace {

std::string demangle(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : symbol;
}

// "module(symbol+0x1f) [0xaddress]" as glibc prints a frame.
std::string describe_frame(const char* line) {
  std::string text(line);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  auto close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return text;
  std::string module = text.substr(0, open);
  std::string symbol = plus != std::string::npos && plus < close ? text.substr(open + 1, plus - open - 1) : "";
  std::string offset = plus != std::string::npos && plus < close ? text.substr(plus, close - plus) : "";
  if (symbol.empty()) return fmt::format("<unknown>\n             at {}{}", module, text.substr(open + 1, close - open - 1));
  return fmt::format("{}\n             at {}", demangle(symbol), module);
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

}  // namespace

std::string capture_stack(int skip) {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  int first = 1 + skip;  // this function itself
  for (int i = first; i < count; ++i) {
    std::string frame = symbols ? describe_frame(symbols[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("{:>4}: {}\n", i - first, frame);
  }
  std::free(symbols);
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
  std::string detail = fmt::format("at {}\n{}", error.location.empty() ? "unknown location" : error.location,
                                   error.stack);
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

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), fmt::format("{}:{}", where.file_name(), where.line()), crash::capture_stack(1));
}

}  // namespace kb
