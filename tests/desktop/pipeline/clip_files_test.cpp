/*
 * Exercises saving and reading of clip lists by two routes: the functions called directly, and the
 * save_clips command sent through the dispatcher as JSON. The saving tests build their own
 * temporary data folder and App, so no library state passes between them. A save has two effects,
 * clips-active.json in the project folder and the clip count in the library row, and the file is
 * written first. Refusals are checked by their exact text and by neither effect having happened.
 */
#include "desktop/pipeline/clip_files.hpp"

#include <gtest/gtest.h>

#include "core/library/projects.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/pipeline/library_access.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = kb::library;
using kb::json::Json;
using kb::test::TempDir;

// Members are initialised in declaration order: data is built from dir and project from data, so
// they must keep this order.
struct Projects {
  TempDir dir;
  kb::App app;
  fs::path data = dir / "data";
  fs::path project = data / "projects" / "0123456789abcdef";
  Projects() {
    app.data_dir_override = data;
    fs::create_directories(project);
  }
  // The row's id is the folder's name, which is also what row() looks up, so both speak of the
  // same project.
  void add_row(std::uint32_t clip_count) {
    lib::Project p;
    p.id = project.filename().string();
    p.title = "Talk";
    p.source_path = "/videos/talk.mp4";
    p.project_dir = project;
    p.clip_count = clip_count;
    // A time of 100 lies far in the past, so the fresh time a save stamps shows as updated_at
    // above 100.
    p.created_at = p.updated_at = 100;
    auto r =
        kb::with_library(app.state.library_db, data, [&](lib::Connection& c) { return lib::upsert_project(c, p); });
    // A failed ASSERT leaves add_row but not the calling test, which goes on without the row.
    ASSERT_TRUE(r) << r.error();
  }
  lib::Project row() {
    auto r = kb::with_library(app.state.library_db, data,
                              [&](lib::Connection& c) { return lib::get_project(c, project.filename().string()); });
    // The result has two layers: the outer one fails with the library, the inner one is empty when
    // no row has the id. In both cases the failure is recorded and a default Project is returned,
    // so callers can read fields unchecked.
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : lib::Project{};
  }
  // The clips go in as raw JSON text, so a test can send 87.0 or a map where a list belongs. The
  // folder goes through dump() to be quoted and escaped.
  kb::Answer save_clips(const std::string& dir, const std::string& clips) {
    kb::Call c;
    c.command = "save_clips";
    c.args = Json::parse(R"({"projectDir":)" + Json(dir).dump() + R"(,"clips":)" + clips + "}");
    kb::Answer out;
    // The callback writes to a local that is returned right after, so this helper suits only
    // commands answered before dispatch returns.
    kb::dispatch(app, std::move(c), [&](kb::Answer a) { out = std::move(a); });
    return out;
  }
};

kb::Clip clip(std::string id, double start, double end) { return {std::move(id), start, end, "Title", "Hook", 50, ""}; }

TEST(SaveActiveClips, WritesTheFileThenTheClipCount) {
  Projects p;
  p.add_row(7);
  // An empty list is a valid save: the file becomes [] and the count drops from 7 to 0.
  auto saved = kb::save_active_clips(p.app.state.library_db, p.data, p.project, {});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(kb::test::read_file(p.project / "clips-active.json"), "[]");
  EXPECT_EQ(p.row().clip_count, 0u);
  EXPECT_GT(p.row().updated_at, 100);

  // b starts at 5 and comes before a at 1, so sorting by time on the way would show.
  saved = kb::save_active_clips(p.app.state.library_db, p.data, p.project, {clip("b", 5, 10), clip("a", 1, 3)});
  ASSERT_TRUE(saved) << saved.error();
  auto back = kb::read_clip_file(p.project / "clips-active.json");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].id, "b");  // the order given
  EXPECT_EQ(p.row().clip_count, 2u);
  EXPECT_FALSE(fs::exists(p.project / "clips-active.json.tmp"));
}

TEST(SaveActiveClips, ProjectWithoutRowAndUnusableLibrary) {
  Projects p;
  // No row: the file is written and nothing fails.
  ASSERT_TRUE(kb::save_active_clips(p.app.state.library_db, p.data, p.project, {clip("a", 0, 2)}));
  EXPECT_TRUE(kb::read_clip_file(p.project / "clips-active.json"));
  // A library that is unusable fails the save, but only after the file was written.
  p.app.state.library_db.unusable = true;
  // The file holds one clip from the save above, so finding [] afterwards proves this failed save
  // did write.
  auto r = kb::save_active_clips(p.app.state.library_db, p.data, p.project, {});
  EXPECT_EQ(r.error(), "project library is unavailable");
  EXPECT_EQ(kb::test::read_file(p.project / "clips-active.json"), "[]");
}

TEST(SaveActiveClips, OnlyFoldersInsideProjects) {
  Projects p;
  fs::create_directories(p.dir / "elsewhere");
  // By its name the link is a child of projects, but it resolves to a folder outside, so comparing
  // path text is not enough.
  fs::create_symlink(p.dir / "elsewhere", p.data / "projects" / "link");
  // The third path resolves to the data folder itself, and the fourth climbs three levels from the
  // project to reach elsewhere.
  const fs::path outside[] = {
      p.dir / "elsewhere",
      p.data / "projects",
      p.data / "projects" / ".." / "projects" / "..",
      p.project / ".." / ".." / ".." / "elsewhere",
      p.data / "projects" / "link",
      p.data,
      "relative/projects/x",
  };
  for (const auto& dir : outside) {
    auto r = kb::save_active_clips(p.app.state.library_db, p.data, dir, {});
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error(), "not a Kettlebrim project") << dir;
  }
  EXPECT_FALSE(fs::exists(p.dir / "elsewhere" / "clips-active.json"));
  EXPECT_FALSE(fs::exists(p.data / "clips-active.json"));
  // A folder that is not there cannot take the file.
  EXPECT_FALSE(kb::save_active_clips(p.app.state.library_db, p.data, p.data / "projects" / "missing", {}));
  EXPECT_FALSE(fs::exists(p.data / "projects" / "missing"));
  // A path that climbs back into the same project folder is that folder.
  EXPECT_TRUE(kb::save_active_clips(p.app.state.library_db, p.data, p.project / ".." / p.project.filename(), {}));
}

TEST(SaveClipsCommand, ARemovedProjectIsSaidToBeGone) {
  Projects p;
  p.add_row(3);
  // The row stays while the folder goes. Had the one clip been saved, the count would read 1
  // instead of 3.
  fs::remove_all(p.project);
  auto answer = p.save_clips(p.project.string(), R"([{"id":"a","start":0,"end":2,"title":"T","hook":"","score":5}])");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "This project no longer exists.");
  EXPECT_FALSE(fs::exists(p.project));
  EXPECT_EQ(p.row().clip_count, 3u);
}

TEST(SaveClipsCommand, ChecksEveryClipBeforeSaving) {
  Projects p;
  p.add_row(3);
  auto dir = p.project.string();
  auto one = [](const char* title, double start, double end) {
    return Json{{"id", "c"}, {"start", start}, {"end", end}, {"title", title}, {"hook", "h"}, {"score", 10}};
  };
  auto list = [](std::initializer_list<Json> clips) { return Json(clips).dump(); };
  // The first case puts a good clip before one of 0.995 seconds, so neither rounding nor stopping
  // at the first clip will do. Early lasts 5.5 seconds but starts below zero, and gets the same
  // text.
  struct Case {
    std::string clips;
    std::string error;
  } cases[] = {
      {list({one("Fine", 0, 5), one("Short one", 10, 10.995)}), "clip Short one must be at least 1 second long"},
      {list({one("Early", -0.5, 5)}), "clip Early must be at least 1 second long"},
      {list({one("Backwards", 9, 3)}), "clip Backwards must be at least 1 second long"},
      {R"([{"id":"c","start":0,"end":5,"title":"t","hook":"h","score":87.0}])",
       "invalid args `clips` for command `save_clips`: invalid type: floating point `87.0`, expected u8"},
      {R"({"id":"c"})", "invalid args `clips` for command `save_clips`: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto a = p.save_clips(dir, c.clips);
    EXPECT_FALSE(a.ok) << c.clips;
    EXPECT_EQ(a.text, c.error) << c.clips;
  }
  EXPECT_FALSE(fs::exists(p.project / "clips-active.json"));
  EXPECT_EQ(p.row().clip_count, 3u);

  // 3 - 2 is exactly the one second required, so the limit itself is accepted.
  auto a = p.save_clips(dir, list({one("Exactly one second", 2, 3), one("Later", 20, 40)}));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(p.row().clip_count, 2u);
  EXPECT_EQ(p.save_clips(dir, "[]").text, "null");
  // This folder was not created here, so the refusal rests on where the path lies.
  EXPECT_EQ(p.save_clips((p.dir / "elsewhere").string(), "[]").text, "not a Kettlebrim project");
}

TEST(ClipFiles, ReadingIsAllOrNothing) {
  TempDir dir;
  auto path = dir / "clips.json";
  EXPECT_FALSE(kb::read_clip_file(path));  // missing
  // In turn: no text, an unclosed list, text after the list, a clip lacking fields, and a map
  // instead of a list.
  for (const char* text : {"", "[", "[] x", R"([{"id":"a"}])", "{}"}) {
    kb::test::write_file(path, text);
    EXPECT_FALSE(kb::read_clip_file(path)) << text;
  }
  kb::test::write_file(path, " [] \r\n\t");
  EXPECT_TRUE(kb::read_clip_file(path));
  ASSERT_TRUE(kb::write_clips_file(path, {clip("clip-01", 12, 30.5)}));
  EXPECT_EQ(kb::test::read_file(path),
            "[\n  {\n    \"id\": \"clip-01\",\n    \"start\": 12.0,\n    \"end\": 30.5,\n    \"title\": \"Title\",\n"
            "    \"hook\": \"Hook\",\n    \"score\": 50,\n    \"reason\": \"\"\n  }\n]");
}

}  // namespace
