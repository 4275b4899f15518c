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
  auto bytes = files::read_all(crash_settings_path(data), files::kSettingsLimit);
  if (!bytes || !text::valid_utf8(*bytes)) return true;
  return crash_reporting_enabled_in(*bytes);
}

std::expected<void, std::string> save_crash_settings(const std::filesystem::path& data, const CrashSettings& settings) {
  if (auto dir = ensure_data_dir(data); !dir) return std::unexpected(dir.error());
  // The rename makes the change whole: a reader never sees half a file and turns reports back on.
  auto written =
      write_settings(crash_settings_path(data), settings.enabled ? R"({"enabled":true})" : R"({"enabled":false})");
  if (!written) return written;
  if (!settings.enabled) files::remove_quietly(data / kCrashFolder);
  return {};
}

}  // namespace kb::crash
