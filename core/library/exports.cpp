/*
 * Stores rendered clips in the exports table and reads them back as records or JSON. record_export
 * binds one row; recent_exports runs the query and pulls records through next_export_row until it
 * answers none. The row reader passes database errors on as they are, and the two functions that
 * take the connection wrap them with library_error.
 */
#include "core/library/exports.hpp"

#include "core/library/library.hpp"
#include "core/library/projects.hpp"
#include "core/util/text.hpp"

namespace kb::library {

CoreResult<void> record_export(Connection& db, const std::string& project_id, const std::string& clip_id,
                               const std::string& title, const std::filesystem::path& path, const std::string& aspect,
                               const std::optional<std::string>& style, double duration, const std::string& encoder,
                               std::int64_t created_at) {
  // Bound by position, ?1 to ?9; id is left out so that AUTOINCREMENT assigns it.
  const Value values[] = {
      project_id, clip_id, title, text::path_text(path), aspect, optional_value(style), duration, encoder, created_at,
  };
  auto changed = db.execute(
      "INSERT INTO exports (project_id, clip_id, title, path, aspect, style, duration, encoder, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      values);
  if (!changed) return std::unexpected(library_error(changed.error()));
  return {};
}

// Columns are read by name, so their order in the SELECT does not matter, but each named one must
// be in it. The first failed read ends the row with that error.
DbResult<std::optional<ExportRecord>> next_export_row(Statement& rows) {
  auto row = rows.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ExportRecord>{};
  ExportRecord r;
  auto id = rows.integer("id");
  if (!id) return std::unexpected(id.error());
  r.id = *id;
  // Only the text columns that are plain strings in the record share this loop; path and the
  // nullable style are read apart.
  for (auto [name, member] :
       {std::pair{"project_id", &ExportRecord::project_id}, std::pair{"clip_id", &ExportRecord::clip_id},
        std::pair{"title", &ExportRecord::title}, std::pair{"aspect", &ExportRecord::aspect},
        std::pair{"encoder", &ExportRecord::encoder}}) {
    auto value = rows.text(name);
    if (!value) return std::unexpected(value.error());
    r.*member = std::move(*value);
  }
  auto path = rows.text("path");
  if (!path) return std::unexpected(path.error());
  r.path = std::move(*path);
  auto style = rows.optional_text("style");
  if (!style) return std::unexpected(style.error());
  r.style = std::move(*style);
  auto duration = rows.real("duration");
  if (!duration) return std::unexpected(duration.error());
  r.duration = *duration;
  auto created_at = rows.integer("created_at");
  if (!created_at) return std::unexpected(created_at.error());
  r.created_at = *created_at;
  return std::optional<ExportRecord>(std::move(r));
}

CoreResult<std::vector<ExportRecord>> recent_exports(Connection& db, std::int64_t limit) {
  auto rows = db.query("SELECT * FROM exports ORDER BY created_at DESC, id DESC LIMIT ?1", {Value(limit)});
  if (!rows) return std::unexpected(library_error(rows.error()));
  std::vector<ExportRecord> out;
  for (;;) {
    auto next = next_export_row(*rows);
    if (!next) return std::unexpected(library_error(next.error()));
    // The outer result tells failure, the inner optional the end of the rows; rows collected
    // before a failure are dropped.
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

json::Json export_entry(const ExportRecord& r, bool exists) {
  json::Json o = json::Json::object();
  o["id"] = r.id;
  o["project_id"] = r.project_id;
  o["clip_id"] = r.clip_id;
  o["title"] = r.title;
  o["path"] = text::path_text(r.path);
  o["aspect"] = r.aspect;
  // The key stays in the entry with null when there is no style.
  o["style"] = r.style ? json::Json(*r.style) : json::Json(nullptr);
  o["duration"] = r.duration;
  o["encoder"] = r.encoder;
  o["created_at"] = r.created_at;
  o["exists"] = exists;
  return o;
}

}  // namespace kb::library
