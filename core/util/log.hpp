// Logging: one text line per event through one global set-up, filtered per target by the
// SPDLOG_LEVEL directives ("info,whisper=warn").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace kb::log {

// The target of records forwarded from the speech-recognition library.
inline constexpr std::string_view kSpeechTarget = "whisper";
// The application's own default target.
inline constexpr std::string_view kAppTarget = "kettlebrim";

using Level = spdlog::level::level_enum;

struct Filter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;  // later directives win
  Level level_for(std::string_view target) const;
};

// info everywhere, warn and above from the speech-recognition bridge.
Filter default_filter();
// Strict parse of a directive list; none when any directive is malformed. "" lets nothing through.
std::optional<Filter> parse_filter(std::string_view text);
// The filter for the variable's value (null when unset): invalid or unset gives the default.
Filter filter_from_env(const char* value);

enum class Output { standard_output, standard_error };

// Installs the sink and filter for every logger, present and future.
void install(const Filter& filter, bool colour, Output output);

// The logger of a target (created on first use with the installed filter).
std::shared_ptr<spdlog::logger> get(std::string_view target);
inline std::shared_ptr<spdlog::logger> app() { return get(kAppTarget); }

}  // namespace kb::log
