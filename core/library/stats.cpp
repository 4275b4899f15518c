/*
 * Computes totals over projects, exports and AI runs, and counts recent exports by week.
 * usage_stats drives it: single-row queries give the totals as doubles, a row loop fills the
 * weekly buckets, and only then are the totals narrowed into the result. The first failing query
 * ends the call with an error, so no partly filled figures get out.
 */
#include "core/library/stats.hpp"

#include <cmath>
#include <limits>

#include "core/library/library.hpp"

namespace kb::library {

namespace {

// C++ division rounds toward zero, which would put times before 1970 in the wrong week. For -7 and
// 2, q is -3 with a remainder, the signs differ, and the result is -4. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// The query must give two columns, so callers with one figure select a constant 0 as the second.
DbResult<std::pair<double, double>> query_count_and_sum(Connection& db, const std::string& sql) {
  auto statement = db.query(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError{"Query returned no rows"});
  auto first = statement->optional_real_at(0);
  if (!first) return std::unexpected(first.error());
  auto second = statement->optional_real_at(1);
  if (!second) return std::unexpected(second.error());
  return std::pair{first->value_or(0.0), second->value_or(0.0)};
}

// Each inner MIN gives a row even for an empty table, and the outer one skips nulls, so the answer
// is none only when neither table has a time.
DbResult<std::optional<std::int64_t>> first_activity_at(Connection& db) {
  auto statement = db.query(
      "SELECT MIN(t) FROM (SELECT MIN(created_at) AS t FROM projects UNION ALL SELECT MIN(created_at) FROM exports)");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError{"Query returned no rows"});
  return statement->optional_integer_at(0);
}

std::vector<WeekCount> week_buckets(std::int64_t w0, std::size_t count) {
  std::vector<WeekCount> weeks(count);
  for (std::size_t i = 0; i < count; ++i) weeks[i].week_start = w0 + static_cast<std::int64_t>(i) * kWeekSeconds;
  return weeks;
}

std::int64_t first_week_start(std::int64_t now) {
  // 1970-01-01 was a Thursday: three days on, week boundaries fall on Mondays 00:00 UTC.
  return floor_div(now + 259200, kWeekSeconds) * kWeekSeconds - 259200 - 11 * kWeekSeconds;
}

// The checks come before the cast because converting a double outside the target's range is
// undefined.
std::uint32_t saturate_u32(double value) {
  if (std::isnan(value) || value < 0) return 0;
  if (value > static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

double finite_sum(double value) {
  if (std::isnan(value)) return 0;
  if (std::isinf(value)) return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return value;
}

// Runs several statements and opens no transaction, so the caller must keep writers out for the
// figures to agree.
CoreResult<UsageStats> usage_stats(Connection& db, std::int64_t now) {
  auto fail = [](const DbError& e) { return std::unexpected(library_error(e)); };
  UsageStats s;
  auto projects = query_count_and_sum(db, "SELECT COUNT(*), SUM(duration) FROM projects");
  if (!projects) return fail(projects.error());
  auto clips = query_count_and_sum(db, "SELECT SUM(clip_count), 0 FROM projects");
  if (!clips) return fail(clips.error());
  auto exports = query_count_and_sum(db, "SELECT COUNT(*), SUM(duration) FROM exports");
  if (!exports) return fail(exports.error());
  // SUM skips the nulls that CASE gives for cached runs. With costs 0.02 uncached, 0.05 cached and
  // null uncached, the count is 3, the sum 0.02 and the unpriced count below 1.
  auto runs = query_count_and_sum(db, "SELECT COUNT(*), SUM(CASE WHEN cached = 0 THEN cost_usd END) FROM ai_runs");
  if (!runs) return fail(runs.error());
  auto unpriced = query_count_and_sum(db, "SELECT COUNT(*), 0 FROM ai_runs WHERE cached = 0 AND cost_usd IS NULL");
  if (!unpriced) return fail(unpriced.error());
  auto first = first_activity_at(db);
  if (!first) return fail(first.error());

  std::int64_t w0 = first_week_start(now);
  s.weekly_exports = week_buckets(w0, kWeeks);
  auto rows = db.query("SELECT created_at FROM exports WHERE created_at >= ?1", {Value(w0)});
  if (!rows) return fail(rows.error());
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // A time that is not an integer but passes the filter fails the whole call.
    auto created = rows->integer_at(0);
    if (!created) return fail(created.error());
    // Whole weeks since w0 (the query gives created >= w0, so the unsigned difference is exact);
    // times past the current week fall outside.
    std::uint64_t since = static_cast<std::uint64_t>(*created) - static_cast<std::uint64_t>(w0);
    std::uint64_t index = since / static_cast<std::uint64_t>(kWeekSeconds);
    // 1300000 seconds after w0 is index 2. Exports dated after the current week are missing here
    // but still count in the total.
    if (index < kWeeks) ++s.weekly_exports[index].exports;
  }

  s.projects = saturate_u32(projects->first);
  s.source_seconds = finite_sum(projects->second);
  s.clips_found = saturate_u32(clips->first);
  s.exports = saturate_u32(exports->first);
  s.export_seconds = finite_sum(exports->second);
  s.ai_runs = saturate_u32(runs->first);
  s.ai_spend_usd = finite_sum(runs->second);
  s.ai_runs_unpriced = saturate_u32(unpriced->first);
  s.first_activity = *first;
  return s;
}

json::Json stats_json(const UsageStats& s) { return json::write(s); }

}  // namespace kb::library
