#include "desktop/crash/settings.hpp"

#include "core/util/files.hpp"
#include "core/util/settings_json.hpp"
#include "core/util/text.hpp"
#include "desktop/crash/report.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/foundation/settings.hpp"

namespace kb::crash {

std::filesystem::path crash_settings_path(const std::filesystem::path& data) { return data / "crash-reporting.json"; }

bool crash_reporting_enabled_in(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"enabled"};
  auto value = json::parse_settings(text, kKeys);
  if (!value || !value->is_object()) return true;
  auto enabled = json::find_field(*value, "enabled");  // refuses the key given twice
  if (!enabled || !*enabled || !(*enabled)->is_boolean()) return true;
  return (*enabled)->get<bool>();
}

bool crash_reporting_enabled(const std::filesystem::path& data) {
  auto root = files::Folder::open(data);
  return !root || crash_reporting_enabled(*root);
}

bool crash_reporting_enabled(const files::Folder& data) {
  auto bytes = data.read("crash-reporting.json", files::kSettingsLimit);
  if (!bytes || !text::valid_utf8(*bytes)) return true;
  return crash_reporting_enabled_in(*bytes);
}

std::expected<void, std::string> save_crash_settings(const DataFolder& data, const CrashSettings& settings) {
  // The rename makes the change whole: a reader never sees half a file and turns reports back on.
  auto written = write_settings(data.root, "crash-reporting.json",
                                settings.enabled ? R"({"enabled":true})" : R"({"enabled":false})");
  if (!written) return written;
  // A link at "crashes" goes, never what it leads to.
  if (!settings.enabled) (void)data.root.remove_tree(kCrashFolder);
  return {};
}

}  // namespace kb::crash
