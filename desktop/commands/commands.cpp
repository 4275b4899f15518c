#include "desktop/commands/commands.hpp"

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
    register_all_commands(t);
    return t;
  }();
  return table;
}

}  // namespace kb
