// The user's crash-report setting, "crash-reporting.json": {"enabled":true|false}. Anything but
// a valid object with a boolean `enabled` reads as on.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/util/json.hpp"
#include "desktop/app.hpp"

namespace kb::crash {

struct CrashSettings {
  bool enabled = true;
};

// The data folder joined with "crash-reporting.json"; creates nothing.
std::expected<std::filesystem::path, std::string> crash_settings_path(const App& app);

// Read fresh on every call; never fails.
bool crash_reporting_enabled(const App& app);
bool crash_reporting_enabled_in(std::string_view file_text);

// Writes the setting (through a temporary file and a rename); turning it off removes the whole
// "crashes" folder. Error: the folder's or the system's text.
std::expected<void, std::string> save_crash_settings(const App& app, const CrashSettings& settings);

}  // namespace kb::crash

template <>
struct kb::json::Record<kb::crash::CrashSettings> {
  static constexpr std::string_view name = "CrashSettings";
  static constexpr auto fields = std::make_tuple(required("enabled", &kb::crash::CrashSettings::enabled));
};
