// Each module adds its commands to the table here.
#pragma once

namespace kb {

class CommandTable;

void register_all_commands(CommandTable& table);

// app_state, save_app_state, cancel_job, import_settings, save_import_settings
void register_general_commands(CommandTable& table);

// list_projects, delete_project, list_exports, usage_stats
void register_library_commands(CommandTable& table);

// environment, probe_media
void register_media_commands(CommandTable& table);
// crash_settings, save_crash_settings, report_error
void register_crash_commands(CommandTable& table);

// set_api_key, delete_api_key
void register_api_key_commands(CommandTable& table);

// render_clips, plan_for_clip
void register_export_commands(CommandTable& table);

// analyze, open_project, download_model, list_models, save_clips
void register_analysis_commands(CommandTable& table);

// caption_styles, caption_fonts, add_caption_font, remove_caption_font
void register_caption_commands(CommandTable& table);

// ai_providers, ai_settings, save_ai_settings, estimate_ai, find_clips_with_ai, test_provider
void register_ai_commands(CommandTable& table);

}  // namespace kb
