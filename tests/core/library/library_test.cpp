/*
 * Exercises the project library against real SQLite files: opening and migrating them, storing
 * projects, exports and AI runs, removing project folders and adding up usage figures. A typical
 * test opens a file in its own temporary folder, writes through the library's functions, and reads
 * back either through those functions or through the sqlite helper, which works on the file by its
 * path. The helper also plants schemas and column values that the typed functions could not write,
 * so that migration failures and the strict reading of rows can be checked. Error texts are mostly
 * compared whole, so rewording one in the library means changing it here too.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/library/ai_runs.hpp"
#include "core/library/exports.hpp"
#include "core/library/library.hpp"
#include "core/library/projects.hpp"
#include "core/library/stats.hpp"
#include "core/util/clock.hpp"
#include "support/sqlite_cli.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = kb::library;
using kb::test::sqlite;
using kb::test::TempDir;
using kb::test::user_version;

// Returns null after recording the failure, because a gtest ASSERT cannot be used in a function
// that returns a value. Callers therefore have to ASSERT on the result before they dereference it.
std::unique_ptr<lib::Connection> open_ok(const fs::path& path) {
  auto db = lib::open_library(path);
  EXPECT_TRUE(db) << (db ? "" : db.error().display());
  return db ? std::move(*db) : nullptr;
}

// An unexpected success returns an empty text, so the caller's comparison with the expected
// message fails as well instead of reading an error that is not there.
std::string open_error(const fs::path& path) {
  auto db = lib::open_library(path);
  EXPECT_FALSE(db);
  return db ? "" : db.error().display();
}

// Both times get the same value and source_url and thumbnail are not assigned; the upsert test
// relies on that to see what a missing link or thumbnail does to a stored one.
lib::Project project(std::string id, std::int64_t updated_at) {
  lib::Project p;
  p.id = id;
  p.title = "Title " + id;
  p.source_path = "/videos/" + id + ".mp4";
  p.project_dir = "/data/projects/" + id;
  p.duration = 61.5;
  p.clip_count = 3;
  p.created_at = updated_at;
  p.updated_at = updated_at;
  return p;
}

TEST(LibraryOpen, FreshFileGetsBothMigrationsWithTheirExactSchema) {
  TempDir dir;
  auto path = dir / "a/b/library.db";  // missing parents are created
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  // The version equals the number of migrations applied, so a file that starts at 0 ends at 2.
  EXPECT_EQ(user_version(path), 2);
  EXPECT_EQ(sqlite(path, "PRAGMA journal_mode;"), "wal\n");
  // name|type|notnull|default|pk, as the file records them.
  EXPECT_EQ(sqlite(path, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('projects');"),
            "id|TEXT|0||1\ntitle|TEXT|1||0\nsource_path|TEXT|1||0\nsource_url|TEXT|0||0\nproject_dir|TEXT|1||0\n"
            "thumbnail|TEXT|0||0\nduration|REAL|1|0|0\nclip_count|INTEGER|1|0|0\ncreated_at|INTEGER|1||0\n"
            "updated_at|INTEGER|1||0\n");
  // The name notnull is quoted because NOTNULL is an operator keyword in SQLite.
  EXPECT_EQ(sqlite(path, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('exports');"),
            "id|INTEGER|0|1\nproject_id|TEXT|1|0\nclip_id|TEXT|1|0\ntitle|TEXT|1|0\npath|TEXT|1|0\naspect|TEXT|1|0\n"
            "style|TEXT|0|0\nduration|REAL|1|0\nencoder|TEXT|1|0\ncreated_at|INTEGER|1|0\n");
  EXPECT_EQ(sqlite(path, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('ai_runs');"),
            "id|INTEGER|0|1\nproject_id|TEXT|1|0\nprovider|TEXT|1|0\nmodel|TEXT|1|0\ncost_usd|REAL|0|0\n"
            "clips|INTEGER|1|0\ncached|INTEGER|1|0\ncreated_at|INTEGER|1|0\n");
  // Ordering by rowid lists the objects as they were created, which shows projects and its index
  // before the tables of migration 2. The filter drops SQLite's own entries, such as the automatic
  // index behind the TEXT primary key.
  EXPECT_EQ(
      sqlite(path, "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid;"),
      "table|projects|projects\nindex|projects_updated|projects\ntable|exports|exports\n"
      "index|exports_created|exports\ntable|ai_runs|ai_runs\n");
  // The table listings above cannot show an index's sort order, so the stored CREATE text is
  // compared to pin the DESC.
  EXPECT_EQ(sqlite(path, "SELECT sql FROM sqlite_master WHERE name = 'projects_updated';"),
            "CREATE INDEX projects_updated ON projects(updated_at DESC)\n");
  // Opening again runs nothing.
  db.reset();
  // A migration run a second time would fail on a table that already exists, so a successful open
  // shows that the stored version was honoured.
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(user_version(path), 2);
}

TEST(LibraryOpen, VersionOneFileGetsMigrationTwoAndKeepsItsRow) {
  TempDir dir;
  auto path = dir / "library.db";
  // Builds a version 1 file by hand from the first migration's own text. The INSERT names no
  // columns, so its ten values must follow the table's column order, with NULL standing for the
  // thumbnail.
  sqlite(path,
         std::string(lib::kMigrations[0]) +
             "INSERT INTO projects VALUES ('p1', 'Old', '/v/old.mp4', 'https://example.test/v', '/d/projects/p1', "
             "NULL, 12.5, 4, 100, 200);\nPRAGMA user_version = 1;");
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(user_version(path), 2);
  auto p = lib::get_project(*db, "p1");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->title, "Old");
  EXPECT_EQ((*p)->source_url, "https://example.test/v");
  EXPECT_EQ((*p)->clip_count, 4u);
  EXPECT_EQ((*p)->created_at, 100);
  // The exports table comes from migration 2, so this insert works only if that migration really
  // ran on the old file.
  EXPECT_TRUE(lib::record_export(*db, "p1", "c1", "Clip", "/x.mp4", "vertical", std::nullopt, 3, "x264", 5));
}

TEST(LibraryOpen, NewerVersionIsOpenedUnchanged) {
  TempDir dir;
  auto path = dir / "library.db";
  // Version 3 is above the two known migrations, so none applies. The open succeeds even though
  // the file has no projects table, which means the schema itself is not checked on opening.
  sqlite(path, "CREATE TABLE future (x); PRAGMA user_version = 3;");
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(user_version(path), 3);
  EXPECT_EQ(sqlite(path, "SELECT group_concat(name) FROM sqlite_master;"), "future\n");
}

TEST(LibraryOpen, VersionZeroWithTablesFailsEveryTimeAndIsLeftAlone) {
  TempDir dir;
  auto path = dir / "library.db";
  sqlite(path, "CREATE TABLE projects (id TEXT);");
  // The second attempt shows that the first one left nothing behind, neither a raised version nor
  // a table, that would change the outcome.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(open_error(path), "invalid argument: project library: table projects already exists");
  EXPECT_EQ(user_version(path), 0);
  EXPECT_EQ(sqlite(path, "SELECT group_concat(name) FROM sqlite_master;"), "projects\n");
}

TEST(LibraryOpen, FailedMigrationRollsBackItsStatementsAndVersion) {
  TempDir dir;
  auto path = dir / "library.db";
  // Migration 2 creates exports and its index, then fails on the existing ai_runs.
  sqlite(path, std::string(lib::kMigrations[0]) + "CREATE TABLE ai_runs (x); PRAGMA user_version = 1;");
  EXPECT_EQ(open_error(path), "invalid argument: project library: table ai_runs already exists");
  EXPECT_EQ(user_version(path), 1);
  // Both objects were created before the failing statement, so a count of 0 shows that the whole
  // migration is undone. If exports had stayed, the retry below would fail on that table instead.
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM sqlite_master WHERE name IN ('exports', 'exports_created');"), "0\n");
  // Once the obstacle is gone the same file opens and migrates.
  sqlite(path, "DROP TABLE ai_runs;");
  ASSERT_TRUE(open_ok(path));
  EXPECT_EQ(user_version(path), 2);
}

TEST(LibraryOpen, UnopenableFileIsAWrappedError) {
  TempDir dir;
  fs::create_directories(dir / "library.db");  // a folder where the file should be
  // rfind with position 0 tests for a prefix; what follows the prefix is left unchecked.
  EXPECT_EQ(open_error(dir / "library.db").rfind("invalid argument: project library: ", 0), 0u);
  kb::test::write_file(dir / "blocker", "");
  // A parent folder cannot be made beneath a regular file, so this fails with the Io kind, unlike
  // the wrapped library error above.
  EXPECT_EQ(lib::open_library(dir / "blocker/sub/library.db").error().kind, kb::CoreError::Kind::Io);
}

TEST(Sqlite, OneStatementPerTextAndCheckedParameterCounts) {
  TempDir dir;
  auto db = open_ok(dir / "library.db");
  ASSERT_TRUE(db);
  struct Case {
    const char* sql;
    std::vector<lib::Value> values;
    const char* error;  // nullptr: succeeds
  };
  // The projects table is empty, so the accepted updates change no row and the cases do not affect
  // one another. Comments after the first statement are allowed, a second statement is not. The
  // value 1.7e308 is close to the largest double but still finite, so it marks the accepted side
  // of the limit.
  const Case cases[] = {
      {"UPDATE projects SET title = 'x'; DELETE FROM projects", {}, "Multiple statements provided"},
      {"UPDATE projects SET title = 'x'; -- a comment\n  /* another */ ", {}, nullptr},
      {"UPDATE projects SET title = ?1 WHERE id = ?2",
       {std::string("x")},
       "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"UPDATE projects SET title = ?1",
       {std::string("x"), std::string("y")},
       "Wrong number of parameters passed to query. Got 2, needed 1"},
      {"-- nothing", {}, "the statement text holds no statement"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT ?1", {std::numeric_limits<double>::infinity()}, "a number that is not finite cannot be stored"},
      {"SELECT ?1", {-std::numeric_limits<double>::infinity()}, "a number that is not finite cannot be stored"},
      {"SELECT ?1", {std::numeric_limits<double>::quiet_NaN()}, "a number that is not finite cannot be stored"},
      {"SELECT ?1", {1.7e308}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = db->execute(c.sql, c.values);
    if (c.error) {
      ASSERT_FALSE(r) << c.sql;
      // This is the bare message of the connection; the prefix "invalid argument: project library:
      // " appears in the errors of the functions built on top of it.
      EXPECT_EQ(r.error().text, c.error);
    } else {
      EXPECT_TRUE(r) << c.sql << ": " << r.error().text;
    }
  }
  // Values never become SQL.
  auto evil = project("p'); DROP TABLE projects; --", 1);
  // The id closes a quote and drops the table. Reading the same id back needs both the table and
  // the exact text, so it would fail if the id had been pasted into the statement.
  ASSERT_TRUE(lib::upsert_project(*db, evil));
  auto back = lib::get_project(*db, evil.id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->id, evil.id);
}

TEST(Projects, UpsertKeepsCreationTimeAndStoredLinkAndThumbnail) {
  TempDir dir;
  auto db = open_ok(dir / "library.db");
  ASSERT_TRUE(db);
  auto first = project("p1", 100);
  first.source_url = "https://example.test/a";
  first.thumbnail = fs::path("/data/projects/p1/thumbnail.jpg");
  ASSERT_TRUE(lib::upsert_project(*db, first));

  // The second write carries a later created_at and neither link nor thumbnail, the three things
  // an upsert must not take over from it.
  auto again = project("p1", 300);
  again.created_at = 999;
  again.title = "New";
  again.source_path = "/videos/moved.mp4";
  again.project_dir = "/data/projects/p1b";
  again.duration = 7;
  again.clip_count = 9;
  ASSERT_TRUE(lib::upsert_project(*db, again));
  auto p = *lib::get_project(*db, "p1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "New");
  EXPECT_EQ(p->source_path, "/videos/moved.mp4");
  EXPECT_EQ(p->source_url, "https://example.test/a");
  EXPECT_EQ(p->project_dir, "/data/projects/p1b");
  EXPECT_EQ(p->thumbnail, fs::path("/data/projects/p1/thumbnail.jpg"));
  EXPECT_EQ(p->duration, 7);
  EXPECT_EQ(p->clip_count, 9u);
  // The value of the first insert stays: neither the 999 set on the second write nor its update
  // time of 300 replaces it.
  EXPECT_EQ(p->created_at, 100);
  EXPECT_EQ(p->updated_at, 300);

  // A link or thumbnail that is present does replace the stored one; only a missing value leaves
  // the old one in place.
  again.source_url = "https://example.test/b";
  again.thumbnail = fs::path("/t.jpg");
  ASSERT_TRUE(lib::upsert_project(*db, again));
  p = *lib::get_project(*db, "p1");
  EXPECT_EQ(p->source_url, "https://example.test/b");
  EXPECT_EQ(p->thumbnail, fs::path("/t.jpg"));

  ASSERT_TRUE(lib::update_clip_count(*db, "p1", 2, 400));
  // An id without a row is not an error, and the lookup below shows that no row is created for it.
  ASSERT_TRUE(lib::update_clip_count(*db, "nobody", 2, 400));
  p = *lib::get_project(*db, "p1");
  EXPECT_EQ(p->clip_count, 2u);
  EXPECT_EQ(p->updated_at, 400);
  EXPECT_FALSE(*lib::get_project(*db, "nobody"));

  // Paths that are not UTF-8 are stored with replacements.
  auto odd = project("p2", 1);
  // The byte E9 followed by a dot is not valid UTF-8. It is stored as the replacement character
  // U+FFFD, bytes EF BF BD, so the path read back differs from the one given.
  odd.source_path = fs::path("/videos/caf\xE9.mp4");
  ASSERT_TRUE(lib::upsert_project(*db, odd));
  EXPECT_EQ((*lib::get_project(*db, "p2"))->source_path, fs::path("/videos/caf\xEF\xBF\xBD.mp4"));
}

TEST(Projects, ListingIsNewestFirstAndBadRowsFailIt) {
  TempDir dir;
  auto path = dir / "library.db";
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  // Update times run from 10 for p0 to 14 for p4, so the newest project is the one inserted last.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lib::upsert_project(*db, project("p" + std::to_string(i), 10 + i)));
  // The list the library command answers with.
  auto recent_projects = [&](std::int64_t limit) -> kb::CoreResult<kb::json::Json> {
    // The list is made in two steps: the query gives a partly built list, then finish_project_list
    // completes it with one flag per project and returns JSON text, which is parsed here for the
    // checks.
    auto listed = lib::recent_project_list(*db, limit);
    if (!listed) return std::unexpected(listed.error());
    // The count has to be taken before the list is moved into finish_project_list.
    const std::vector<bool> present(listed->ends.size(), false);
    return kb::json::Json::parse(lib::finish_project_list(std::move(*listed), present));
  };
  auto listed = recent_projects(3);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["id"], "p4");
  EXPECT_EQ((*listed)[2]["id"], "p2");
  // A limit of 0 gives an empty array, not an error.
  EXPECT_TRUE(recent_projects(0)->empty());
  // An INTEGER duration is accepted as a float.
  sqlite(path, "UPDATE projects SET duration = 12 WHERE id = 'p4';");
  EXPECT_EQ(recent_projects(1)->front()["duration"], 12.0);

  struct Case {
    const char* update;
    const char* error;
  };
  // SQLite column types are only preferences, so text, blobs and fractions can sit in columns
  // declared otherwise, and the reader has to check each value. The index counts columns from 0,
  // so clip_count is 7. The value 4294967296 is 2^32, one more than an unsigned 32-bit count
  // holds. In X'C328' the byte C3 opens a two-byte sequence that 28 cannot continue.
  const Case cases[] = {
      {"clip_count = -1", "Integer -1 out of range at index 7"},
      {"clip_count = 4294967296", "Integer 4294967296 out of range at index 7"},
      {"clip_count = 1.5", "Invalid column type Real at index: 7, name: clip_count (expected Integer)"},
      {"duration = 'long'", "Invalid column type Text at index: 6, name: duration (expected Real)"},
      {"title = CAST(X'C328' AS TEXT)", "Invalid UTF-8 text at index: 1, name: title"},
      {"source_url = X'00'", "Invalid column type Blob at index: 3, name: source_url (expected Text or Null)"},
      {"updated_at = 'soon'", "Invalid column type Text at index: 9, name: updated_at (expected Integer)"},
  };
  for (const auto& c : cases) {
    sqlite(path, std::string("UPDATE projects SET ") + c.update + " WHERE id = 'p0';");
    // The limit is large enough to reach p0, the oldest row. One bad row fails the whole list; it
    // is not skipped while the other four are returned.
    auto r = recent_projects(100);
    ASSERT_FALSE(r) << c.update;
    EXPECT_EQ(r.error().display(), std::string("invalid argument: project library: ") + c.error);
    // The row has to be deleted before it is written again: an upsert without a link keeps the
    // stored source_url, so the blob planted by one case would survive into the next.
    sqlite(path, "DELETE FROM projects WHERE id = 'p0';");
    ASSERT_TRUE(lib::upsert_project(*db, project("p0", 10)));
  }
  EXPECT_TRUE(recent_projects(100));
}

TEST(Projects, FolderRemovalStaysStrictlyInsideProjects) {
  TempDir dir;
  // The root lies two levels below the temporary folder, so "x/../../../keepme" goes from x up to
  // projects, data and the temporary folder, and ends at the real keepme outside the root.
  auto root = dir / "data/projects";
  fs::create_directories(root / "inside/sub");
  kb::test::write_file(root / "inside/sub/clip.mp4", "x");
  fs::create_directories(dir / "keepme");
  kb::test::write_file(dir / "keepme/precious", "x");
  // The name begins with the root's full path as text, so a plain string prefix test would wrongly
  // count it as inside.
  fs::create_directories(dir / "data/projects-evil/x");
  // The link sits inside the root but points outside it, so following it would delete the contents
  // of keepme.
  fs::create_symlink(dir / "keepme", root / "link");
  fs::create_directories(root / "other");
  fs::create_directories(root / "x");  // so ".." climbs through a real folder

  struct Case {
    fs::path stored;
    bool removed;
  };
  // The root itself, written plainly or with a dot, is refused as well as anything outside. The
  // last case shows that ".." is not refused as such: "other/../inside" resolves to a folder in
  // the root and is removed.
  const Case cases[] = {
      {root / "x/../../../keepme", false},
      {root / "link", false},
      {root, false},
      {root / ".", false},
      {dir / "data/projects-evil/x", false},
      {dir / "keepme", false},
      {root / "missing", false},
      {root / "other/../inside", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::remove_project_dir(root, c.stored), c.removed) << c.stored;
  EXPECT_FALSE(fs::exists(root / "inside"));
  EXPECT_TRUE(fs::exists(dir / "keepme/precious"));
  // is_symlink looks at the link and not at its target, so this proves that the link itself was
  // left in place.
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(dir / "data/projects-evil/x"));
  EXPECT_TRUE(fs::exists(root / "other"));
  // The folder to remove exists, but a root that does not exist cannot contain it, so nothing is
  // removed.
  EXPECT_FALSE(lib::remove_project_dir(dir / "no-root", root / "other"));
}

TEST(Exports, NewestFirstLaterInsertFirstAndStrictRows) {
  TempDir dir;
  auto path = dir / "library.db";
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  // The second and third exports share the time 200, so their order depends on the tie rule: the
  // later insert comes first, giving c3, c2, c1.
  ASSERT_TRUE(lib::record_export(*db, "p", "c1", "One", "/out/1.mp4", "vertical", "bold", 10.5, "x264", 100));
  ASSERT_TRUE(lib::record_export(*db, "p", "c2", "Two", "/out/2.mp4", "square", std::nullopt, 3, "x264", 200));
  ASSERT_TRUE(lib::record_export(*db, "p", "c3", "Three", "/out/3.mp4", "landscape", std::nullopt, 4, "nvenc", 200));
  auto all = lib::recent_exports(*db, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].clip_id, "c3");
  EXPECT_EQ((*all)[1].clip_id, "c2");
  EXPECT_EQ((*all)[2].clip_id, "c1");
  EXPECT_EQ((*all)[2].style, "bold");
  EXPECT_EQ((*all)[2].duration, 10.5);
  EXPECT_EQ((*all)[2].id, 1);
  // The "exists" field comes from the second argument. The expected text also pins the key order,
  // a null for a missing style and 3 written as 3.0.
  auto dumped = kb::json::dump_compact(lib::export_entry((*all)[1], false));
  EXPECT_EQ(*dumped, R"({"id":2,"project_id":"p","clip_id":"c2","title":"Two","path":"/out/2.mp4","aspect":"square",)"
                     R"("style":null,"duration":3.0,"encoder":"x264","created_at":200,"exists":false})");
  EXPECT_EQ(lib::recent_exports(*db, 1)->size(), 1u);

  // X'41' holds a single letter, yet it is a blob and a TEXT column does not convert it, so the
  // strict reader rejects the row and with it the list.
  sqlite(path, "UPDATE exports SET encoder = X'41' WHERE id = 1;");
  auto bad = lib::recent_exports(*db, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "invalid argument: project library: Invalid column type Blob at index: 8, name: encoder (expected Text)");
}

TEST(AiRuns, RecordedWithStampedTimeAndNullCost) {
  TempDir dir;
  auto path = dir / "library.db";
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(lib::record_ai_run(*db, {"p", "anthropic", "model-a", 0.25, 5, false}, 1234));
  ASSERT_TRUE(lib::record_ai_run(*db, {"p", "openai", "model-b", std::nullopt, 2, true}, 1235));
  // Read before the run without a given time is recorded, so that the time stamped on it cannot be
  // earlier.
  auto before = static_cast<std::int64_t>(kb::unix_now());
  ASSERT_TRUE(lib::record_ai_run(*db, {"q", "ollama", "m", std::nullopt, 0, false}));
  // quote() makes a missing cost visible as NULL, where the shell would print nothing. The third
  // row is left out because its time is not known in advance.
  EXPECT_EQ(sqlite(path,
                   "SELECT id, project_id, provider, model, quote(cost_usd), clips, cached, created_at FROM ai_runs "
                   "WHERE id < 3;"),
            "1|p|anthropic|model-a|0.25|5|0|1234\n2|p|openai|model-b|NULL|2|1|1235\n");
  EXPECT_GE(std::stoll(sqlite(path, "SELECT created_at FROM ai_runs WHERE id = 3;")), before);
}

TEST(UsageStats, SaturatingCounts) {
  // Fractions are cut off, negative numbers and NaN become 0, and larger values stop at
  // 4294967295. A plain cast of an out-of-range double would be undefined behaviour in C++.
  const std::pair<double, std::uint32_t> cases[] = {
      {0, 0}, {-1, 0}, {std::nan(""), 0}, {3.9, 3}, {4294967295.0, 4294967295u}, {1e12, 4294967295u},
  };
  for (auto [in, out] : cases) EXPECT_EQ(lib::saturate_u32(in), out) << in;
}

TEST(UsageStats, WeeksTotalsAndSpendAtAPinnedTime) {
  TempDir dir;
  auto path = dir / "library.db";
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  // A fixed time keeps the twelve weeks, and so each expected start below, the same on every run.
  const std::int64_t now = 1765700000;  // Sunday 2025-12-14 08:13:20 UTC
  const std::int64_t w0 = 1758499200;   // Monday 2025-09-22 00:00 UTC

  auto empty = lib::usage_stats(*db, now);
  ASSERT_TRUE(empty);
  auto text = *kb::json::dump_compact(lib::stats_json(*empty));
  EXPECT_EQ(text.substr(0, text.find(",\"weekly_exports\"")),
            R"({"projects":0,"source_seconds":0.0,"clips_found":0,"exports":0,"export_seconds":0.0,"ai_runs":0,)"
            R"("ai_spend_usd":0.0,"ai_runs_unpriced":0)");
  EXPECT_NE(text.find(R"(,"weekly_exports":[{"week_start":1758499200,"exports":0},{)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"({"week_start":1765152000,"exports":0}],"first_activity":null})")) << text;
  ASSERT_EQ(empty->weekly_exports.size(), 12u);
  EXPECT_EQ(empty->weekly_exports.front().week_start, w0);
  EXPECT_EQ(empty->weekly_exports.back().week_start, 1765152000);  // Monday 2025-12-08
  EXPECT_FALSE(empty->first_activity);
  EXPECT_EQ(lib::first_week_start(1765756799), w0);            // 2025-12-14 23:59:59
  EXPECT_EQ(lib::first_week_start(1765756800), w0 + 604800);   // Monday 2025-12-15 00:00
  // 1970-01-01 was a Thursday, so its week began three days earlier, at -259200, and the first of
  // twelve weeks lies eleven weeks before that.
  EXPECT_EQ(lib::first_week_start(0), -259200 - 11 * 604800);  // the week holding 1970-01-01 is last

  auto a = project("a", 5000);
  a.duration = 100;
  a.clip_count = 4;
  ASSERT_TRUE(lib::upsert_project(*db, a));
  auto b = project("b", 3000);
  b.duration = 20.5;
  b.clip_count = 1;
  ASSERT_TRUE(lib::upsert_project(*db, b));
  // These probe the window's edges: its first second, the second before it, the last second of its
  // first week, twice the present, a time two weeks past the current week's end, and one far too
  // early. Only four fall inside, two in the first week and two in the last, but all seven count
  // in the totals.
  const std::int64_t times[] = {w0, w0 - 1, w0 + 604799, now, now, 1765756800 + 604800 * 2, 4000};
  for (auto t : times) ASSERT_TRUE(lib::record_export(*db, "a", "c", "t", "/x.mp4", "vertical", {}, 2.5, "x264", t));
  // Spend adds the uncached prices, 0.5 + 0.25 = 0.75, and leaves out the cached 9.0. Of the two
  // runs without a price only the uncached one counts as unpriced.
  ASSERT_TRUE(lib::record_ai_run(*db, {"a", "p", "m", 0.5, 1, false}, 1));
  ASSERT_TRUE(lib::record_ai_run(*db, {"a", "p", "m", 0.25, 1, false}, 1));
  ASSERT_TRUE(lib::record_ai_run(*db, {"a", "p", "m", 9.0, 1, true}, 1));
  ASSERT_TRUE(lib::record_ai_run(*db, {"a", "p", "m", std::nullopt, 1, true}, 1));
  ASSERT_TRUE(lib::record_ai_run(*db, {"a", "p", "m", std::nullopt, 1, false}, 1));

  auto s = lib::usage_stats(*db, now);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->projects, 2u);
  EXPECT_EQ(s->source_seconds, 120.5);
  EXPECT_EQ(s->clips_found, 5u);
  EXPECT_EQ(s->exports, 7u);
  EXPECT_EQ(s->export_seconds, 17.5);
  EXPECT_EQ(s->ai_runs, 5u);
  EXPECT_EQ(s->ai_spend_usd, 0.75);
  EXPECT_EQ(s->ai_runs_unpriced, 1u);
  // Project b, created at 3000, is earlier than the oldest export at 4000. The AI runs at time 1
  // do not count as activity.
  EXPECT_EQ(s->first_activity, 3000);
  std::vector<std::uint32_t> weeks;
  for (const auto& w : s->weekly_exports) weeks.push_back(w.exports);
  EXPECT_EQ(weeks, (std::vector<std::uint32_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));

  // Deleting a project shrinks the project totals only.
  ASSERT_TRUE(lib::delete_project_row(*db, "b"));
  auto after = lib::usage_stats(*db, now);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->projects, 1u);
  EXPECT_EQ(after->source_seconds, 100);
  EXPECT_EQ(after->clips_found, 4u);
  EXPECT_EQ(after->exports, 7u);
  // With b gone, the export at 4000 is the earliest activity left, ahead of project a at 5000.
  EXPECT_EQ(after->first_activity, 4000);

  sqlite(path,
         "INSERT INTO exports (project_id, clip_id, title, path, aspect, duration, encoder, created_at) "
         "VALUES ('a', 'c', 't', '/x', 'vertical', 1, 'x264', 'soon');");
  // The index is 0 because it counts the columns of the statistics query, not those of the table,
  // where created_at comes last.
  auto bad = lib::usage_stats(*db, now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "invalid argument: project library: Invalid column type Text at index: 0, name: created_at (expected "
            "Integer)");
}

}  // namespace

namespace {

// Lengths recorded by older builds may be as large as a double goes: their sums overflow, and
// a sum that is not finite would reach the page as null where it reads a number.
TEST(UsageStats, SumsThatOverflowStayNumbers) {
  TempDir dir;
  auto db = open_ok(dir / "library.db");
  ASSERT_TRUE(db);
  // Each value is finite and so is accepted when stored, but two of them add up to 3.4e308, beyond
  // the largest double of about 1.8e308. The project ids differ so that the upserts make two rows.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(lib::record_export(*db, "a", "c", "t", "/x.mp4", "vertical", {}, 1.7e308, "x264", 1));
    auto p = project("p" + std::to_string(i), 1);
    p.duration = 1.7e308;
    ASSERT_TRUE(lib::upsert_project(*db, p));
    ASSERT_TRUE(lib::record_ai_run(*db, {"a", "p", "m", 1.7e308, 1, false}, 1));
  }
  auto s = lib::usage_stats(*db, 1765700000);
  ASSERT_TRUE(s);
  const double largest = std::numeric_limits<double>::max();
  EXPECT_EQ(s->export_seconds, largest);
  EXPECT_EQ(s->source_seconds, largest);
  EXPECT_EQ(s->ai_spend_usd, largest);
  auto text = *kb::json::dump_compact(lib::stats_json(*s));
  // Equal first and last positions mean that the word occurs at most once.
  EXPECT_EQ(text.find("null"), text.rfind("null")) << text;  // only first_activity may be null
  // NaN becomes 0, an infinity becomes the largest finite value of its sign, and finite sums pass
  // through unchanged.
  EXPECT_EQ(lib::finite_sum(std::nan("")), 0.0);
  EXPECT_EQ(lib::finite_sum(-std::numeric_limits<double>::infinity()), std::numeric_limits<double>::lowest());
  EXPECT_EQ(lib::finite_sum(2.5), 2.5);
}

}  // namespace
