// Each module adds its commands to the table here, one row each: the name, how it runs, the
// argument keys its body reads (`record_arg_names<T>()` for a record read whole) and the body.
// The table is the one list of commands: a test holds its names, and each row's keys, against the
// wrappers in web/src/api.ts. A body that needs the data folder or one project's folder starts
// from desktop/commands/prologue.hpp.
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
