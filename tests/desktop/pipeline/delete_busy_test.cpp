// Deleting a project while a job of it is at work: refused in words, in this process or another;
// once the job is done the delete takes the folder and the row, and no job makes either again.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "core/transcript/transcript.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/pipeline/project_jobs.hpp"
#include "support/media_fixtures.hpp"
#include "support/project_id.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

// Calls `act` at the first event `when` accepts, from the job's own thread.
struct ActOnce final : kb::EventSink {
  // Empty until a test sets it, so the events of the analysis in Library's constructor pass
  // without effect.
  std::function<bool(const Json&)> when;
  std::function<void()> act;
  // The flag is not reset, so a sink acts once in its life however many later events match.
  std::once_flag once;
  void emit(std::string_view, const Json& payload) override {
    // Calling an empty std::function throws, so `when` is tested before it is called.
    if (when && when(payload)) std::call_once(once, act);
  }
};

// An analysed project: a video with a stored transcript, recorded in the library.
struct Library {
  // The video lives in a folder of its own, outside the data folder that a delete works in.
  TempDir media;
  TempDir root;
  kb::App app;
  ActOnce sink;
  fs::path data = root / "data";
  fs::path video = media / "talk.mp4";
  std::string id;
  fs::path dir;

  // The order matters: the video must exist before the analysis reads it, and the transcript must
  // be stored before analyze is called. ASSERT cannot be used in a constructor, so a failed step
  // is recorded and the test runs on.
  explicit Library(double seconds) {
    app.data_dir_override = data;
    app.events = &sink;
    kb::test::make_video(video, {.width = 320, .height = 240, .seconds = seconds, .audio = true});
    id = kb::test::project_id_of(video);
    dir = data / "projects" / id;
    fs::create_directories(dir);
    kb::Transcript t{"en", {{0.2, 0.6, "Hello", {}}, {0.7, 1.1, "there.", {}}, {1.2, 1.8, "Again", {}}}};
    EXPECT_TRUE(kb::write_transcript_file(dir / "transcript.json", t));
    // This call is what records the project, and the tests count on list_projects showing one
    // entry afterwards.
    auto analysed = call("analyze", analyze());
    EXPECT_TRUE(analysed.ok) << analysed.text;
  }

  Json analyze() const { return Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}}; }

  // Blocks until the answer arrives, which keeps the promise alive for the callback. ActOnce also
  // gets here from a job's thread while that job waits inside emit, so the answer must not depend
  // on the job moving on.
  kb::Answer call(const std::string& command, const Json& args) {
    std::promise<kb::Answer> answer;
    kb::dispatch(app, kb::Call{command, args}, [&](kb::Answer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }
  kb::Answer remove() { return call("delete_project", Json{{"id", id}}); }
  // A failed command answers in plain words, which do not parse as JSON, so the throw fails the
  // test.
  Json listed(const std::string& command) { return Json::parse(call(command, Json::object()).text); }
};

TEST(DeleteProject, WhileAJobIsAtWorkHereOrInAnotherWindowItIsRefusedAndLaterTakesEverything) {
  Library l(1);
  struct Case {
    kb::ProjectJob job;
    const char* refusal;
  };
  const Case cases[] = {{kb::ProjectJob::analysis, "This project is busy. Wait for its analysis to finish."},
                        {kb::ProjectJob::export_clips, "This project is busy. Stop its export first."},
                        {kb::ProjectJob::preview, "This project is busy. Wait for its preview to finish."}};
  for (const auto& c : cases) {
    // This app's own jobs, and another window's: its own registry, only the folder shared.
    kb::ProjectJobs elsewhere;
    for (kb::ProjectJobs* jobs : {&l.app.state.project_jobs, &elsewhere}) {
      {
        // at_work keeps the project busy for as long as it lives. The inner braces end it before
        // the next round, and the last delete below can succeed only once none is held.
        auto at_work = jobs->begin(l.dir, c.job);
        auto refused = l.remove();
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.text, c.refusal);
      }
      // A refusal must come before anything is removed: after each of the six rounds, three jobs
      // in two registries, both the file and the row are still there.
      EXPECT_TRUE(fs::is_regular_file(l.dir / "transcript.json"));
      EXPECT_EQ(l.listed("list_projects").size(), 1u);
    }
  }
  auto removed = l.remove();
  EXPECT_TRUE(removed.ok) << removed.text;
  EXPECT_FALSE(fs::exists(l.dir));
  EXPECT_EQ(l.listed("list_projects"), Json::array());
}

TEST(DeleteProject, DuringAnExportIsRefusedAndTheExportedClipIsListedAsGoneOnceDeleted) {
  // Six seconds of video hold the whole clip from 0 to 5.
  Library l(6);
  // Stays empty if the event never came, which tells a delete that was not tried from one that was
  // refused.
  std::optional<kb::Answer> during;
  // The stage is compared first, so progress is read only from render events. Above 0 means the
  // render itself has begun to report.
  l.sink.when = [](const Json& p) { return p["stage"] == "render" && p["progress"].get<double>() > 0; };
  // The job's thread stands in emit until the refusal is back, so the export cannot finish before
  // the delete is tried.
  l.sink.act = [&] { during = l.remove(); };
  Json request{
      {"job", "e1"},
      {"project_dir", l.dir.string()},
      {"input", l.video.string()},
      {"clips",
       Json::array({Json{{"id", "c1"}, {"start", 0}, {"end", 5}, {"title", "T"}, {"hook", ""}, {"score", 80u}}})},
      {"aspect", "vertical"},
      {"style_id", nullptr},
      {"font", nullptr}};
  auto exported = l.call("render_clips", Json{{"request", request}});
  ASSERT_TRUE(during) << exported.text;
  EXPECT_FALSE(during->ok);
  EXPECT_EQ(during->text, "This project is busy. Stop its export first.");
  ASSERT_TRUE(exported.ok) << exported.text;
  EXPECT_TRUE(fs::is_regular_file(l.dir / "exports" / "c1.mp4"));
  EXPECT_EQ(l.listed("list_projects").size(), 1u);

  // This follows the export's answer at once, so the job must have given up its hold on the
  // project before answering.
  auto removed = l.remove();
  EXPECT_TRUE(removed.ok) << removed.text;
  EXPECT_FALSE(fs::exists(l.dir));
  EXPECT_EQ(l.listed("list_projects"), Json::array());
  // The export history stays; its file went with the folder.
  auto exports = l.listed("list_exports");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0]["exists"], false);
}

TEST(DeleteProject, DuringAnAnalysisIsRefusedAndTheAnalysisNeverMakesTheProjectAgain) {
  Library l(2);
  // Without its clip list the analysis finds clips again, and says so.
  fs::remove(l.dir / "clips.json");
  std::optional<kb::Answer> during;
  l.sink.when = [](const Json& p) { return p["stage"] == "find_clips"; };
  l.sink.act = [&] { during = l.remove(); };
  // The same input leads to the same project, so this second analysis works in the folder the
  // delete is aimed at, and the library still lists one project afterwards.
  auto analysed = l.call("analyze", l.analyze());
  ASSERT_TRUE(during);
  EXPECT_FALSE(during->ok);
  EXPECT_EQ(during->text, "This project is busy. Wait for its analysis to finish.");
  ASSERT_TRUE(analysed.ok) << analysed.text;
  EXPECT_EQ(l.listed("list_projects").size(), 1u);

  auto removed = l.remove();
  EXPECT_TRUE(removed.ok) << removed.text;
  // The refused delete and the finished analysis must leave nothing behind that would write the
  // folder or the row again.
  EXPECT_FALSE(fs::exists(l.dir));
  EXPECT_EQ(l.listed("list_projects"), Json::array());
}

TEST(DeleteProject, AFolderThatCouldNotBeRemovedIsReported) {
  // Tries the namespace with a command that does nothing, so a machine that forbids it skips the
  // test instead of failing it.
  if (kb::test::run({"unshare", "--mount", "--map-root-user", "true"}).status != 0)
    GTEST_SKIP() << "no private mount namespace can be made here";
  TempDir home, media;
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 320, .height = 240, .seconds = 1, .audio = true});
  const std::string id = kb::test::project_id_of(video);
  const fs::path project = kb::test::data_dir_for_home(home.path()) / "projects" / id;
  // The exports folder is made in advance because the script needs it as a mount point.
  fs::create_directories(project / "exports");
  kb::Transcript t{"en", {{0.2, 0.6, "Hello", {}}}};
  ASSERT_TRUE(kb::write_transcript_file(project / "transcript.json", t));
  // The mount is visible only inside the private namespace, so the program runs there as a
  // separate process, three times in one shell script. The analysis output and the error streams
  // are dropped, leaving just the answers to delete_project and list_projects. Status 77 stands
  // for a mount that failed.
  const std::string call = KB_CALL_PATH;
  const Json analyze{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}};
  // A folder something else is mounted on cannot be removed.
  const std::string script = "set -u\n" + call + " analyze '" + analyze.dump() +
                             "' >/dev/null 2>&1\n"
                             "mount -t tmpfs tmpfs '" +
                             (project / "exports").string() + "' || exit 77\n" + call + " delete_project '" +
                             Json{{"id", id}}.dump() + "' 2>/dev/null\n" + call + " list_projects '{}' 2>/dev/null\n";
  auto r = kb::test::run({"unshare", "--mount", "--map-root-user", "sh", "-c", script},
                         {{"HOME", home.path().string()},
                          {"XDG_DATA_HOME", std::nullopt},
                          {"KETTLEBRIM_FFMPEG_DIR", kb::test::real_ffmpeg_dir().string()}});
  if (r.status == 77) GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
  // The message names the resolved path, which differs from the one built here if the temporary
  // folder is reached through a link.
  const std::string reported = "The project was removed from the library, but its folder couldn't be deleted (" +
                               fs::weakly_canonical(project).string() + "). Delete it by hand to free its space.";
  // Two lines are expected: the error, then an empty list. The row is gone even though the folder
  // stayed.
  const Json said{{"error", reported}};
  EXPECT_EQ(r.out, said.dump() + "\n" + R"({"ok":[]})" + "\n") << r.err;
}

}  // namespace
