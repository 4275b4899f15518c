// The user's crash-report setting, "crash-reporting.json": {"enabled":true|false}. Anything but
// a valid object with a boolean `enabled` reads as on.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/util/files.hpp"
#include "core/util/json.hpp"
#include "desktop/foundation/data_dir.hpp"

namespace kb::crash {

struct CrashSettings {
  bool enabled = true;
};

// The data folder `data` joined with "crash-reporting.json"; creates nothing.
std::filesystem::path crash_settings_path(const std::filesystem::path& data);

// Read fresh on every call, from the data folder `data` or the folder held open; never fails.
bool crash_reporting_enabled(const std::filesystem::path& data);
bool crash_reporting_enabled(const files::Folder& data);
bool crash_reporting_enabled_in(std::string_view file_text);

// Writes the setting (through a temporary file and a rename); turning it off removes the whole
// "crashes" folder. Error: the folder's or the system's text.
std::expected<void, std::string> save_crash_settings(const DataFolder& data, const CrashSettings& settings);

}  // namespace kb::crash

template <>
struct kb::json::Record<kb::crash::CrashSettings> {
  static constexpr std::string_view name = "CrashSettings";
  static constexpr auto fields = std::make_tuple(required("enabled", &kb::crash::CrashSettings::enabled));
};
