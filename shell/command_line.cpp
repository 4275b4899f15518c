#include "shell/command_line.hpp"

#include <glib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "desktop/foundation/product.hpp"

namespace kb::shell {

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  // The help is written in the user's character set (GTK takes the same locale later).
  std::setlocale(LC_ALL, "");
  gboolean version = FALSE;
  gboolean automation = FALSE;
  GOptionEntry entries[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version and exit", nullptr},
      {"automation", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &automation, nullptr, nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* context = g_option_context_new(nullptr);
  g_option_context_set_summary(context, "Turns long videos into short vertical clips.");
  g_option_context_add_main_entries(context, entries, nullptr);
  // Parsing removes what it reads: it works on a copy of the pointers, not on `argv`.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  int count = argc;
  char** parsed = args.data();
  GError* error = nullptr;
  if (!g_option_context_parse(context, &count, &parsed, &error)) {
    char* usage = g_option_context_get_help(context, TRUE, nullptr);
    std::fprintf(stderr, "%s: %s\n\n%s", g_get_prgname(), error ? error->message : "invalid arguments", usage);
    std::fflush(stderr);
    std::exit(1);
  }
  g_option_context_free(context);
  // Until GTK takes the locale, the process stays in the C form it started in.
  std::setlocale(LC_ALL, "C");
  if (version) {
    std::printf("%s %s\n", kProductName, KB_APP_VERSION);
    std::fflush(stdout);
    std::exit(0);
  }
  line.automation = automation;
  return line;
}

}  // namespace kb::shell
