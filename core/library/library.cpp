#include "core/library/library.hpp"

#include <string>

#include <fmt/format.h>

#include "core/util/files.hpp"

namespace kb::library {

const std::array<std::string_view, 2> kMigrations = {
    R"(
CREATE TABLE projects (
    id          TEXT PRIMARY KEY,
    title       TEXT NOT NULL,
    source_path TEXT NOT NULL,
    source_url  TEXT,
    project_dir TEXT NOT NULL,
    thumbnail   TEXT,
    duration    REAL NOT NULL DEFAULT 0,
    clip_count  INTEGER NOT NULL DEFAULT 0,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
CREATE INDEX projects_updated ON projects(updated_at DESC);
)",
    R"(
-- History for the Exports and Insights screens. Kept when a project is deleted
-- (project_id is not a foreign key), so totals don't shrink when tidying up.
CREATE TABLE exports (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id  TEXT NOT NULL,
    clip_id     TEXT NOT NULL,
    title       TEXT NOT NULL,
    path        TEXT NOT NULL,
    aspect      TEXT NOT NULL,
    style       TEXT,
    duration    REAL NOT NULL,
    encoder     TEXT NOT NULL,
    created_at  INTEGER NOT NULL
);
CREATE INDEX exports_created ON exports(created_at DESC);
CREATE TABLE ai_runs (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    project_id  TEXT NOT NULL,
    provider    TEXT NOT NULL,
    model       TEXT NOT NULL,
    cost_usd    REAL,
    clips       INTEGER NOT NULL,
    cached      INTEGER NOT NULL,
    created_at  INTEGER NOT NULL
);
)",
};

CoreError library_error(const DbError& error) {
  CoreError wrapped = CoreError::invalid(fmt::format("project library: {}", error.text));
  wrapped.no_space = error.no_space;
  return wrapped;
}

namespace {

DbResult<std::int64_t> user_version(Connection& db) {
  auto statement = db.query("PRAGMA user_version");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError{"Query returned no rows"});
  return statement->integer_at(0);
}

// The script and its version update commit together, so no crash can leave the tables of a
// migration without its version (a file that would then fail on every later open).
DbResult<void> apply_migration(Connection& db, std::size_t number) {
  if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  auto body = db.execute_batch(std::string(kMigrations[number - 1]));
  if (body) body = db.execute_batch(fmt::format("PRAGMA user_version = {}", number));
  if (body) body = db.execute_batch("COMMIT");
  if (!body) {
    (void)db.execute_batch("ROLLBACK");
    return body;
  }
  return {};
}

DbResult<void> configure_and_migrate(Connection& db) {
  if (auto r = db.set_busy_timeout(5000); !r) return r;
  if (auto r = db.execute_batch("PRAGMA journal_mode = 'WAL'"); !r) return r;
  if (auto r = db.execute_batch("PRAGMA foreign_keys = 1"); !r) return r;
  auto version = user_version(db);
  if (!version) return std::unexpected(version.error());
  std::size_t first = *version <= 0 ? 1 : static_cast<std::size_t>(*version) + 1;
  for (std::size_t n = first; n <= kMigrations.size(); ++n) {
    if (auto r = apply_migration(db, n); !r) return r;
  }
  return {};
}

}  // namespace

CoreResult<std::unique_ptr<Connection>> open_library(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = files::create_dirs(path.parent_path()); !made) return std::unexpected(CoreError::io(made.error()));
  }
  auto db = Connection::open(path);
  if (!db) return std::unexpected(library_error(db.error()));
  // A failure here drops (closes) the connection with the error.
  if (auto ready = configure_and_migrate(**db); !ready) return std::unexpected(library_error(ready.error()));
  return std::move(*db);
}

}  // namespace kb::library
