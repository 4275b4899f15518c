/*
 * Gives out one named logger per target, all writing to a shared console sink at levels chosen by
 * a filter of per-target directives. A filter comes from directive text or from the built-in
 * default, and `install` makes it current. `get` creates loggers on first request and keeps them,
 * so a later `install` can move the existing ones to the new sink and levels. Both take the same
 * mutex, which covers the filter, the sink and the logger map.
 */
#include "core/util/log.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace kb::log {

namespace {

std::mutex mutex;
Filter installed = default_filter();
// Null until the first logger is made or `install` runs; the helpers that use it take no lock, so
// their caller must hold `mutex`.
spdlog::sink_ptr sink;
// The transparent `std::less<>` lets `get` search by `string_view` without building a string.
std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == ':' || c == '.'; });
}

spdlog::sink_ptr current_sink() {
  if (!sink) sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  return sink;
}

std::shared_ptr<spdlog::logger> make_logger(std::string_view target) {
  auto logger = std::make_shared<spdlog::logger>(std::string(target), current_sink());
  logger->set_level(installed.level_for(target));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
  logger->flush_on(Level::warn);
  return logger;
}

}  // namespace

// The longest matching name wins, and a prefix counts only at a "::" boundary: with "a" and "a::b"
// listed, "a::b::c" takes the level of "a::b", while "ab" matches neither. For a name listed
// twice, `>=` lets the later entry win.
Level Filter::level_for(std::string_view target) const {
  Level level = default_level;
  std::size_t best = 0;
  for (const auto& [name, l] : targets) {
    bool matches = target == name ||
                   (target.size() > name.size() && target.starts_with(name) && target.substr(name.size(), 2) == "::");
    if (matches && name.size() >= best) {
      best = name.size();
      level = l;
    }
  }
  return level;
}

Filter default_filter() {
  Filter f;
  f.default_level = Level::info;
  f.targets.emplace_back(std::string(kSpeechTarget), Level::warn);
  return f;
}

// "warn,net=debug" gives default warn and `net` at debug; a bare "net" means trace. One bad item,
// even a stray space, rejects the whole text.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  f.default_level = Level::off;  // no directive lets nothing through
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // One past the end stops the loop, since `pos == size` still yields a last, empty item.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried first, so a target named like a level needs the `=` form.
      if (auto level = parse_level(item)) {
        f.default_level = *level;
      } else if (valid_target(item)) {
        f.targets.emplace_back(std::string(item), Level::trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = item.substr(0, eq);
    auto level = parse_level(item.substr(eq + 1));
    if (!valid_target(target) || !level) return std::nullopt;
    f.targets.emplace_back(std::string(target), *level);
  }
  return f;
}

// Null or malformed text gives the default, but an empty string parses and turns everything off.
Filter filter_from_env(const char* value) {
  if (!value) return default_filter();
  auto parsed = parse_filter(value);
  return parsed ? *parsed : default_filter();
}

void install(const Filter& filter, bool colour, Output output) {
  std::lock_guard guard(mutex);
  installed = filter;
  auto mode = colour ? spdlog::color_mode::automatic : spdlog::color_mode::never;
  if (output == Output::standard_error) {
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  }
  // Loggers are changed in place, so pointers already handed out by `get` follow the new filter.
  for (auto& [name, logger] : loggers) {
    logger->sinks().clear();
    logger->sinks().push_back(sink);
    logger->set_level(installed.level_for(name));
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::lock_guard guard(mutex);
  auto it = loggers.find(target);
  if (it != loggers.end()) return it->second;
  auto logger = make_logger(target);
  loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace kb::log
