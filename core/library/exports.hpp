// Export records: one append-only `exports` row per rendered clip file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/library/sqlite.hpp"
#include "core/util/json.hpp"

namespace kb::library {

struct ExportRecord {
  std::int64_t id = 0;
  std::string project_id;
  std::string clip_id;
  std::string title;
  std::filesystem::path path;
  std::string aspect;
  std::optional<std::string> style;
  double duration = 0;
  std::string encoder;
  std::int64_t created_at = 0;
};

// Inserts one row; the database numbers it.
CoreResult<void> record_export(Connection& db, const std::string& project_id, const std::string& clip_id,
                               const std::string& title, const std::filesystem::path& path, const std::string& aspect,
                               const std::optional<std::string>& style, double duration, const std::string& encoder,
                               std::int64_t created_at);

// Steps the query over `exports`: the next record, none at the end of the rows.
DbResult<std::optional<ExportRecord>> next_export_row(Statement& rows);

// The newest first (for one second, the later insert first), at most `limit`.
CoreResult<std::vector<ExportRecord>> recent_exports(Connection& db, std::int64_t limit);

// The list entry: the record's fields, then `exists`.
json::Json export_entry(const ExportRecord& record, bool exists);

}  // namespace kb::library
