// The process entry and `run`: logging, the shell builder with its plug-ins, the context built
// on an 8 MiB thread, the window, the set-up hook and the GTK event loop.
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <optional>

#include <spdlog/spdlog.h>

#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/app.hpp"
#include "desktop/crash/fatal.hpp"
#include "desktop/setup_hook.hpp"
#include "desktop/startup.hpp"
#include "shell/command_line.hpp"
#include "shell/instance.hpp"
#include "shell/shell.hpp"

namespace {

using kb::shell::ShellContext;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<ShellContext> context;
  bool failed = false;
};

void* build_context_thread(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  try {
    job.context.emplace(kb::shell::build_context(kb::shell::embedded_web_assets()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread 'build-context' failed: %s\n", e.what());
    job.failed = true;
  } catch (...) {
    job.failed = true;
  }
  return nullptr;
}

// Builds the context on a named thread with a large stack and waits for it.
ShellContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) kb::fatal_startup("unable to create thread with 8MiB stack: " + kb::text::os_error(rc));
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) kb::fatal_startup("the generated context panicked during creation");
  return std::move(*job.context);
}

std::string executable_path(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  return argv0 ? argv0 : "kettlebrim";
}

struct Ready {
  kb::shell::Shell* shell;
};

// The loop is ready: the window from the configuration, then the set-up hook, before any
// command can arrive.
gboolean on_ready(gpointer data) {
  auto* shell = static_cast<Ready*>(data)->shell;
  try {
    kb::shell::create_window(*shell);
    kb::shell::attach_window(shell->window);
  } catch (const std::exception& e) {
    kb::fatal_startup(std::string("error while setting up the window: ") + e.what());
  }
  kb::install_crash_hook(shell->app);
  return G_SOURCE_REMOVE;
}

[[noreturn]] void run(int argc, char** argv) {
  auto started = std::chrono::steady_clock::now();
  // The options come first: "--help" and "--version" need no display and start nothing.
  g_set_prgname("kettlebrim");
  kb::shell::CommandLine command_line = kb::shell::read_command_line(argc, argv);
  // The environment is changed only here, before any thread of ours or WebKit's reads it.
  kb::shell::choose_painting();
  kb::install_logging(kb::log::Output::standard_output);

  // The shell builder: options, plug-ins in registration order, the one application state.
  kb::shell::Options options;
  options.started = started;
  options.executable = executable_path(argc > 0 ? argv[0] : nullptr);
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  options.automation = command_line.automation;
  // The display and the one-copy check come next: a second launch hands over to the running
  // copy before it starts any work of its own.
  if (!gtk_init_check(nullptr, nullptr)) {
    kb::fatal_startup("error while running Kettlebrim application: cannot open the display");
  }
  // GTK took the user's locale; numbers in files and arguments stay in the C form.
  std::setlocale(LC_NUMERIC, "C");
  gdk_set_program_class(kb::shell::kWindowClass);
  if (!kb::shell::claim_instance(options.automation)) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::_Exit(0);
  }
  auto* app = new kb::App();  // lives until the process exits
  // The page's first read waits for the encoder check and the filter listing: they run while
  // the window is built.
  kb::spawn_ffmpeg_checks(*app);

  ShellContext context = build_context_on_thread();

  // The application: the event loop and the plug-ins.
  g_set_application_name(context.package.name.c_str());
  std::vector<std::string> plugin_names = context.config.plugins;
  auto* shell = new kb::shell::Shell(*app, std::move(context), std::move(options));
  try {
    kb::shell::register_core_operations(*shell);
    kb::shell::register_automation_operations(*shell);
    for (const auto& name : plugin_names) kb::shell::register_plugin(*shell, name);
  } catch (const std::exception& e) {
    kb::fatal_startup(std::string("error while running Kettlebrim application: ") + e.what());
  }
  app->events = new kb::shell::PageEventSink(*shell);

  Ready ready{shell};
  g_idle_add_full(G_PRIORITY_HIGH, on_ready, &ready, nullptr);
  gtk_main();
  // Nothing is torn down: the process ends with the loop.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  kb::prepare_process();
  kb::crash::install_tensor_abort_handler();
  run(argc, argv);
}
