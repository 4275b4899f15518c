// Usage statistics: totals over the whole library and exports in the last twelve weeks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/library/sqlite.hpp"
#include "core/util/json.hpp"

namespace kb::library {

inline constexpr std::int64_t kWeekSeconds = 604800;
inline constexpr std::size_t kWeeks = 12;

struct WeekCount {
  std::int64_t week_start = 0;  // a Monday 00:00 UTC
  std::uint32_t exports = 0;
};

struct UsageStats {
  std::uint32_t projects = 0;
  double source_seconds = 0;
  std::uint32_t clips_found = 0;
  std::uint32_t exports = 0;
  double export_seconds = 0;
  std::uint32_t ai_runs = 0;
  double ai_spend_usd = 0;
  std::uint32_t ai_runs_unpriced = 0;
  std::vector<WeekCount> weekly_exports;  // oldest first, the last is the current week
  std::optional<std::int64_t> first_activity;
};

// First row, columns 0 and 1 as floats (NULL gives 0); no row is an error.
DbResult<std::pair<double, double>> query_count_and_sum(Connection& db, const std::string& sql);
DbResult<std::optional<std::int64_t>> first_activity_at(Connection& db);
std::vector<WeekCount> week_buckets(std::int64_t w0, std::size_t count);
// The start of the oldest of the twelve weeks that end with the one holding `now`.
std::int64_t first_week_start(std::int64_t now);
// Below 0 or NaN gives 0, above the range its maximum, else truncated.
std::uint32_t saturate_u32(double value);
// A sum as a number the page can read: one that overflowed gives the largest finite value of
// its sign, NaN gives 0 (a value that is not finite would be written as null).
double finite_sum(double value);

// Every figure at `now` (Unix seconds), from one state of the library.
CoreResult<UsageStats> usage_stats(Connection& db, std::int64_t now);

json::Json stats_json(const UsageStats& stats);

}  // namespace kb::library

template <>
struct kb::json::Record<kb::library::WeekCount> {
  static constexpr std::string_view name = "WeekCount";
  static constexpr auto fields = std::make_tuple(field("week_start", &library::WeekCount::week_start),
                                                 field("exports", &library::WeekCount::exports));
};

template <>
struct kb::json::Record<kb::library::UsageStats> {
  using S = library::UsageStats;
  static constexpr std::string_view name = "UsageStats";
  static constexpr auto fields =
      std::make_tuple(field("projects", &S::projects), field("source_seconds", &S::source_seconds),
                      field("clips_found", &S::clips_found), field("exports", &S::exports),
                      field("export_seconds", &S::export_seconds), field("ai_runs", &S::ai_runs),
                      field("ai_spend_usd", &S::ai_spend_usd), field("ai_runs_unpriced", &S::ai_runs_unpriced),
                      field("weekly_exports", &S::weekly_exports), field("first_activity", &S::first_activity));
};
