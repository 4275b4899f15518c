// crash_settings, save_crash_settings, report_error.
#include "desktop/commands/commands.hpp"
#include "desktop/crash/report.hpp"
#include "desktop/crash/settings.hpp"
#include "desktop/crash/upload.hpp"
#include "desktop/dispatcher.hpp"

namespace kb {

// Reads and saves the crash reporting switch and files errors reported with a message and stack.
// The switch lives in the data folder and is read again for each report, so a saved change applies
// from the next one.
void register_crash_commands(CommandTable& t) {
  t.add("crash_settings", Runs::at_once, {}, [](App& app, const Args&) -> CommandResult {
    // Without a data folder reports count as on, as an unreadable setting does.
    auto data = data_folder(app);
    json::Json out = json::Json::object();
    // The order matters: the short circuit keeps a missing data folder from being dereferenced.
    out["enabled"] = !data || crash::crash_reporting_enabled((*data)->root);
    return out;
  });
  t.add("save_crash_settings", Runs::at_once, {"settings"}, [](App& app, const Args& args) -> CommandResult {
    auto settings = args.record<crash::CrashSettings>("settings");
    auto data = data_folder(app);
    if (!data) return std::unexpected(data.error());
    if (auto saved = crash::save_crash_settings(**data, settings); !saved) return std::unexpected(saved.error());
    return json::Json(nullptr);
  });
  t.add("report_error", Runs::at_once, {"message", "stack"}, [](App& app, const Args& args) -> CommandResult {
    std::string message = args.text("message");
    std::string stack = args.optional_text("stack").value_or("");
    auto data = data_folder(app);
    if (!data) return std::unexpected(data.error());
    // With reporting off the answer is still null, not an error, and nothing is written or
    // uploaded.
    if (!crash::crash_reporting_enabled((*data)->root)) return json::Json(nullptr);
    const auto& dir = (*data)->path;
    // Written before the upload is started, because the upload is given only the data folder, not
    // the report.
    crash::write_crash_report(dir / crash::kCrashFolder, crash::build_crash_report("error", message, stack));
    crash::spawn_crash_upload(app.crash_uploads, app.runtime, dir);
    return json::Json(nullptr);
  });
}

}  // namespace kb
