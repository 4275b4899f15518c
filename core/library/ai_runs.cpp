/*
 * Turns one finished clip search into a single insert on ai_runs, binding its values by position
 * and wrapping a database failure as a library error.
 */
#include "core/library/ai_runs.hpp"

namespace kb::library {

CoreResult<void> record_ai_run(Connection& db, const AiRunRecord& run, std::int64_t now) {
  // The order here must follow ?1 to ?7 in the statement below.
  const Value values[] = {
      run.project_id,
      run.provider,
      run.model,
      optional_value(run.cost_usd),
      static_cast<std::int64_t>(run.clips),
      static_cast<std::int64_t>(run.cached ? 1 : 0),
      now,
  };
  auto changed = db.execute(
      "INSERT INTO ai_runs (project_id, provider, model, cost_usd, clips, cached, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      values);
  if (!changed) return std::unexpected(library_error(changed.error()));
  return {};
}

}  // namespace kb::library
