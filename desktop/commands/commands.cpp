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
}

}  // namespace kb
