// Each module adds its commands to the table here. The table is the one list of commands: a test
// holds its names against the wrappers in web/src/api.ts.
#pragma once

namespace kb {

class CommandTable;

void register_all_commands(CommandTable& table);

void register_general_commands(CommandTable& table);
void register_library_commands(CommandTable& table);
void register_media_commands(CommandTable& table);
void register_crash_commands(CommandTable& table);
void register_api_key_commands(CommandTable& table);
void register_export_commands(CommandTable& table);
void register_analysis_commands(CommandTable& table);
void register_caption_commands(CommandTable& table);
void register_ai_commands(CommandTable& table);
void register_import_commands(CommandTable& table);

}  // namespace kb
