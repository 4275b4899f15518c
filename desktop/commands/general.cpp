// The short general commands: application state, job cancellation, import settings.
#include "desktop/commands/commands.hpp"
#include "desktop/data_dir.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/settings.hpp"

namespace kb {

void register_general_commands(CommandTable& t) {
  t.add("app_state", Runs::at_once, [](App& app, const Args&) -> CommandResult {
    return json::write(load_app_state(app));
  });
  t.add("save_app_state", Runs::at_once, [](App& app, const Args& args) -> CommandResult {
    auto state = args.record<AppState>("state");
    return null_or_error(save_settings(app_state_path(app), state));
  });
  t.add("cancel_job", Runs::at_once, [](App& app, const Args& args) -> CommandResult {
    cancel_job(app.state, args.text("job"));
    return json::Json(nullptr);
  });
  t.add("import_settings", Runs::at_once, [](App& app, const Args&) -> CommandResult {
    return json::write(load_import_settings(app));
  });
  t.add("save_import_settings", Runs::at_once, [](App& app, const Args& args) -> CommandResult {
    auto settings = args.record<ImportSettings>("settings");
    return null_or_error(save_settings(import_settings_path(app), settings));
  });
}

}  // namespace kb
