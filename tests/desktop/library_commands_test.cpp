/*
 * Sends the project library's commands to the application and compares the exact answers: what is
 * listed and in which order, what a deletion removes, and how failures show. Tests build a
 * Library, an App whose data folder lies in a temporary folder, add rows through with_library or
 * write them with the sqlite helper straight into the same database file, then dispatch commands
 * and read the text that comes back. Direct calls and commands share app.state.library_db, so they
 * meet the same lock and connection. The database is made at first use, so a test that edits it
 * from outside first needs a command or an add, unless it wants to get in the way of that opening.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/library/exports.hpp"
#include "core/library/library.hpp"
#include "core/library/projects.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/pipeline/library_access.hpp"
#include "support/sqlite_cli.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = kb::library;
using kb::json::Json;
using kb::test::sqlite;
using kb::test::TempDir;

// The callback writes to a local by reference, so the answer has to come before dispatch returns;
// a later one would leave out empty here and then write to a dead variable.
kb::Answer call(kb::App& app, std::string command, const char* args = "{}") {
  kb::Call c;
  c.command = std::move(command);
  c.args = Json::parse(args);
  kb::Answer out;
  kb::dispatch(app, std::move(c), [&](kb::Answer a) { out = std::move(a); });
  return out;
}

// A failed command is recorded with its text and gives back a null Json, since parsing an error
// sentence as JSON would throw and hide it.
Json ok_json(kb::App& app, std::string command, const char* args = "{}") {
  auto a = call(app, command, args);
  EXPECT_TRUE(a.ok) << command << ": " << a.text;
  return a.ok ? Json::parse(a.text) : Json();
}

// Member order matters: dir is built before the paths taken from it, and is destroyed last, after
// app is gone. The data folder itself isn't created here.
struct Library {
  TempDir dir;
  kb::App app;
  fs::path data = dir / "data";
  fs::path db = data / "library.db";
  Library() { app.data_dir_override = data; }

  // On failure ASSERT_TRUE leaves just this helper, so the calling test runs on without the row.
  void add(const lib::Project& p) {
    auto r =
        kb::with_library(app.state.library_db, data, [&](lib::Connection& c) { return lib::upsert_project(c, p); });
    ASSERT_TRUE(r) << r.error();
  }
  void add_export(const fs::path& path, std::int64_t at) {
    auto r = kb::with_library(app.state.library_db, data, [&](lib::Connection& c) {
      return lib::record_export(c, "p", "c", "Clip", path, "vertical", std::nullopt, 2.5, "x264", at);
    });
    ASSERT_TRUE(r) << r.error();
  }
};

// Creation and update time get the same value, so a test sets the listing order through one
// number.
lib::Project project(std::string id, const fs::path& dir, const fs::path& source, std::int64_t at) {
  lib::Project p{.id = std::move(id), .title = std::string(1, 'T')};
  p.source_path = source;
  p.project_dir = dir;
  p.duration = 30;
  p.created_at = at;
  p.updated_at = at;
  return p;
}

TEST(LibraryCommands, FreshDataFolderThroughKbCall) {
  TempDir home;
  auto r = kb::test::kb_call(home.path(), {"list_projects", R"({"limit":null})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":[]}\n");
  auto db = kb::test::data_dir_for_home(home.path()) / "library.db";
  // The listing alone has created the database and brought its schema to version 2.
  EXPECT_EQ(kb::test::user_version(db), 2);
  r = kb::test::kb_call(home.path(), {"list_exports", R"({"limit":-1})"});
  EXPECT_EQ(r.out,
            "{\"error\":\"invalid args `limit` for command `list_exports`: invalid value: integer `-1`, expected "
            "u64\"}\n");
  r = kb::test::kb_call(home.path(), {"list_projects", R"({"limit":2.5})"});
  EXPECT_EQ(r.out,
            "{\"error\":\"invalid args `limit` for command `list_projects`: invalid type: floating point `2.5`, "
            "expected u64\"}\n");
  // Deleting an id that has no row counts as success.
  r = kb::test::kb_call(home.path(), {"delete_project", R"({"id":"nobody"})"});
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
}

TEST(LibraryCommands, ListProjectsEntriesLimitsAndSourceChecks) {
  Library l;
  kb::test::write_file(l.dir / "here.mp4", "x");
  fs::create_directories(l.dir / "folder.mp4");
  l.add(project("present", "/d/present", l.dir / "here.mp4", 300));
  l.add(project("gone", "/d/gone", l.dir / "gone.mp4", 200));
  l.add(project("folder", "/d/folder", l.dir / "folder.mp4", 100));
  auto listed = ok_json(l.app, "list_projects");
  ASSERT_EQ(listed.size(), 3u);
  // Whole texts are compared, so key order and the form 30.0 count too. The empty source_path
  // holds the key's place until the temporary path is filled in below.
  Json first = Json::parse(R"({"id":"present","title":"T","source_path":"","source_url":null,"project_dir":"/d/present",
    "thumbnail":null,"duration":30.0,"clip_count":0,"created_at":300,"updated_at":300,"source_exists":true})");
  first["source_path"] = (l.dir / "here.mp4").string();
  EXPECT_EQ(listed[0].dump(), first.dump());
  EXPECT_EQ(listed[1]["source_exists"], false);
  EXPECT_EQ(listed[2]["source_exists"], false);
  EXPECT_EQ(ok_json(l.app, "list_projects", R"({"limit":0})"), Json::array());
  // The largest u64, 2^64 - 1, must act as a plain high limit and not turn negative on its way to
  // the query.
  EXPECT_EQ(ok_json(l.app, "list_projects", R"({"limit":18446744073709551615})").size(), 3u);

  // 30 more rows make 33, of which the default limit lets 24 through.
  sqlite(l.db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
         "INSERT INTO projects (id, title, source_path, project_dir, created_at, updated_at) "
         "SELECT 'bulk' || i, 't', '/s', '/d', i, i FROM n;");
  EXPECT_EQ(ok_json(l.app, "list_projects").size(), 24u);
}

TEST(LibraryCommands, DeleteProjectRemovesOnlyFoldersInsideProjects) {
  Library l;
  auto projects = l.data / "projects";
  fs::create_directories(projects / "inside");
  fs::create_directories(projects / "x");
  kb::test::write_file(projects / "inside/clip.mp4", "x");
  kb::test::write_file(l.dir / "keepme/precious", "x");
  l.add(project("inside", projects / "inside", "/s.mp4", 1));
  // Read as text this path starts inside projects, but x/.. leads back to projects and the next
  // two steps climb past data, so it names keepme beside the data folder. The folder x was made so
  // that the path really resolves.
  l.add(project("climber", projects / "x/../../../keepme", "/s.mp4", 2));
  l.add_export(projects / "inside/clip.mp4", 10);

  EXPECT_EQ(ok_json(l.app, "list_exports")[0]["exists"], true);
  EXPECT_EQ(call(l.app, "delete_project", R"({"id":"inside"})").text, "null");
  EXPECT_FALSE(fs::exists(projects / "inside"));
  // The row goes and the answer is null although the folder outside is left alone.
  EXPECT_EQ(call(l.app, "delete_project", R"({"id":"climber"})").text, "null");
  EXPECT_TRUE(fs::exists(l.dir / "keepme/precious"));
  EXPECT_EQ(ok_json(l.app, "list_projects"), Json::array());
  // The export history stays, its file gone with the folder.
  auto exports = ok_json(l.app, "list_exports");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0]["exists"], false);
  // The count comes from the history, so an export whose file is gone still counts.
  EXPECT_EQ(ok_json(l.app, "usage_stats")["exports"], 1);
  EXPECT_EQ(call(l.app, "delete_project", R"({"id":5})").text,
            "invalid args `id` for command `delete_project`: invalid type: integer `5`, expected a string");
}

TEST(LibraryCommands, ListExportsDefaultLimit) {
  Library l;
  // A first command creates the tables that the insert below needs.
  ASSERT_TRUE(call(l.app, "list_exports").ok);
  sqlite(l.db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
         "INSERT INTO exports (project_id, clip_id, title, path, aspect, duration, encoder, created_at) "
         "SELECT 'p', 'c' || i, 't', '/x', 'vertical', 1, 'x264', i FROM n;");
  auto listed = ok_json(l.app, "list_exports");
  // 501 rows meet a default limit of 500, newest first: c501 leads and c1 is cut off.
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed[0]["clip_id"], "c501");
  EXPECT_EQ(ok_json(l.app, "list_exports", R"({"limit":0})"), Json::array());
  EXPECT_EQ(ok_json(l.app, "usage_stats")["exports"], 501);
}

TEST(LibraryCommands, FailingStatementKeepsTheConnection) {
  Library l;
  l.add(project("p", "/d", "/s", 1));
  // Written past the application to make a row it can't read: a negative clip_count is out of
  // range, and the field has index 7, counted from 0, in the order of a listed entry.
  sqlite(l.db, "UPDATE projects SET clip_count = -3;");
  EXPECT_EQ(call(l.app, "list_projects").text, "invalid argument: project library: Integer -3 out of range at index 7");
  sqlite(l.db, "UPDATE projects SET clip_count = 3;");
  // The same app reads the mended row, so the failed statement left its connection usable.
  EXPECT_EQ(ok_json(l.app, "list_projects")[0]["clip_count"], 3);
}

TEST(LibraryCommands, FailedOpenIsRetriedByTheNextUse) {
  Library l;
  fs::create_directories(l.data);
  // A table of the same name makes the first open fail while it creates its own.
  sqlite(l.db, "CREATE TABLE projects (id TEXT);");
  for (const char* command : {"list_projects", "list_exports", "usage_stats", "delete_project"}) {
    EXPECT_EQ(call(l.app, command, R"({"id":"x"})").text,
              "invalid argument: project library: table projects already exists")
        << command;
  }
  sqlite(l.db, "DROP TABLE projects;");
  EXPECT_EQ(call(l.app, "list_projects").text, "[]");
}

TEST(LibraryCommands, ExceptionUnderTheLockMakesTheLibraryUnavailable) {
  Library l;
  ASSERT_TRUE(call(l.app, "list_projects").ok);
  // A failure returned as a value leaves the library usable.
  auto r = kb::with_library(l.app.state.library_db, l.data,
                            [](lib::Connection& c) { return lib::delete_project_row(c, "x"); });
  EXPECT_TRUE(r);
  // An exception thrown elsewhere while no guard is alive changes nothing.
  try {
    auto guard = kb::lock_library(l.app.state.library_db, l.data);
    ASSERT_TRUE(guard);
  } catch (...) {
  }
  EXPECT_TRUE(call(l.app, "list_projects").ok);
  // The guard is still alive while the exception unwinds the block; that is what marks the library
  // unavailable for the commands below.
  EXPECT_THROW(
      {
        auto guard = kb::lock_library(l.app.state.library_db, l.data);
        ASSERT_TRUE(guard);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  for (const char* command : {"list_projects", "list_exports", "usage_stats", "delete_project"})
    EXPECT_EQ(call(l.app, command, R"({"id":"x"})").text, "project library is unavailable") << command;
  EXPECT_TRUE(call(l.app, "app_state").ok);  // the rest of the application works on
}

TEST(LibraryCommands, ConcurrentUsersAreSerialised) {
  Library l;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Ids differ across threads and rounds, so 8 threads with 25 rounds leave 200 rows if no
        // write is lost.
        auto id = fmt::format("p{}-{}", t, i);
        auto r = kb::with_library(l.app.state.library_db, l.data, [&](lib::Connection& c) {
          return lib::upsert_project(c, project(id, "/d", "/s", i));
        });
        if (!r) ++failures;
        if (!call(l.app, i % 2 ? "usage_stats" : "list_projects").ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ok_json(l.app, "usage_stats")["projects"], 200);
}

}  // namespace
