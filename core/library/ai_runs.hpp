// AI-run records: one append-only `ai_runs` row per clip search by a language model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/library/library.hpp"
#include "core/library/sqlite.hpp"
#include "core/util/clock.hpp"

namespace kb::library {

struct AiRunRecord {
  std::string project_id;
  std::string provider;
  std::string model;
  std::optional<double> cost_usd;  // none when the model has no price
  std::uint32_t clips = 0;
  bool cached = false;  // answered from the project's answer cache
};

// Inserts one row stamped with `now` (Unix seconds).
CoreResult<void> record_ai_run(Connection& db, const AiRunRecord& run,
                               std::int64_t now = static_cast<std::int64_t>(unix_now()));

}  // namespace kb::library
