// Crash reports: one small JSON file per fatal error ("panic") or interface error ("error") in
// the data folder's "crashes", kept until an upload pass has sent it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.hpp"

namespace kb::crash {

inline constexpr std::size_t kMessageLimit = 2000;  // code points
inline constexpr std::size_t kDetailLimit = 16000;  // code points
inline constexpr std::size_t kFolderLimit = 20;     // entries of any kind
inline constexpr const char* kCrashFolder = "crashes";

struct CrashReport {
  std::string kind;  // "panic" or "error"
  std::string message;
  std::string detail;
  std::string app_version;
  std::string os;
};

// Scrubs message and detail and cuts them to their limits; fills the version and the system.
CrashReport build_crash_report(std::string_view kind, std::string_view message, std::string_view detail);

// The compact JSON of a report, keys in field order.
std::string report_json(const CrashReport& report);

// Writes the report into `crash_folder` unless it already holds kFolderLimit entries. Every
// failure is swallowed. Returns the file written, for tests.
std::optional<std::filesystem::path> write_crash_report(const std::filesystem::path& crash_folder,
                                                        const CrashReport& report);

// "<NAME> <version> <architecture>" from os-release text, e.g. "Debian GNU/Linux 12.0.0 x86_64".
std::string os_description_from(std::optional<std::string_view> os_release);
// The same from /etc/os-release (or /usr/lib/os-release).
std::string os_description();

// One to three dot-separated unsigned numbers give major.minor.patch; other text stays as it
// is; empty gives "Unknown".
std::string normalise_os_version(std::string_view version);

}  // namespace kb::crash

template <>
struct kb::json::Record<kb::crash::CrashReport> {
  using R = crash::CrashReport;
  static constexpr std::string_view name = "CrashReport";
  static constexpr auto fields =
      std::make_tuple(field("kind", &R::kind), field("message", &R::message), field("detail", &R::detail),
                      field("app_version", &R::app_version), field("os", &R::os));
};
