#include "core/library/library.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/util/files.hpp"
#include "core/util/text.hpp"

namespace kb::library {

namespace fs = std::filesystem;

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
  // The folder itself is the caller's (the data folder, which the user may have made a link);
  // the database's own files below it are reached through it.
  auto folder = files::Folder::open(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!folder) return std::unexpected(CoreError::io(folder.error()));
  return open_library(*folder, path.filename().string());
}

CoreResult<std::unique_ptr<Connection>> open_library(const files::Folder& folder, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(
        CoreError::io(fmt::format("{} is not a name inside {}", text::echo(name), text::path_text(folder.path()))));
  // A link at the database or at its -wal or -shm is refused with a clear text rather than
  // SQLite's "unable to open database file".
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string entry = std::string(name) + suffix;
    if (auto info = folder.stat(entry); info && S_ISLNK(info->st_mode))
      return std::unexpected(CoreError::io(
          fmt::format("{} is not a file of our own (a link is in its place)", text::path_text(folder.path_of(entry)))));
  }
  // SQLite opens its files by path: the held folder's real path, read from its descriptor, so
  // the path has no link on it. Told SQLITE_OPEN_NOFOLLOW, SQLite refuses a path with a link
  // anywhere on it and opens the database, its -wal and its -shm with O_NOFOLLOW: a link planted
  // or swapped in later is refused, never followed.
  char real[PATH_MAX + 1];
  const std::string self = folder.tool_path();
  ssize_t n = ::readlink(self.c_str(), real, PATH_MAX);
  if (n <= 0 || real[0] != '/') return std::unexpected(CoreError::io(text::os_error(n < 0 ? errno : ENOENT)));
  auto db = Connection::open(fs::path(std::string(real, static_cast<std::size_t>(n))) / std::string(name));
  if (!db) return std::unexpected(library_error(db.error()));
  // A failure here drops (closes) the connection with the error.
  if (auto ready = configure_and_migrate(**db); !ready) return std::unexpected(library_error(ready.error()));
  return std::move(*db);
}

}  // namespace kb::library
