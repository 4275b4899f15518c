#include "desktop/commands/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "desktop/dispatcher.hpp"

namespace kb {

void register_all_commands(CommandTable& table) {
  register_general_commands(table);
  register_library_commands(table);
  register_media_commands(table);
  register_crash_commands(table);
  register_api_key_commands(table);
  register_export_commands(table);
  register_analysis_commands(table);
  register_caption_commands(table);
  register_ai_commands(table);
  register_import_commands(table);
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    // A command added twice is a bug of this build: it stops at its first call, saying which.
    try {
      register_all_commands(t);
    } catch (const std::logic_error& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::abort();
    }
    return t;
  }();
  return table;
}

}  // namespace kb
