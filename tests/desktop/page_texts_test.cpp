// The texts the page gets back for what it sent: outside input quoted in a message shows no
// control character, a file that is gone is said to be gone, and only a project's own folder is
// taken as a project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "core/transcript/transcript.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

// Sends one command through the dispatcher and blocks until its answer is in. The callback holds a
// reference to the local promise, so this must not return before the callback has run. Each
// command has to answer exactly once: with no answer the test would hang here, and a second
// set_value would throw.
kb::Answer call(kb::App& app, const std::string& command, const Json& args) {
  kb::Call c;
  c.command = command;
  c.args = args;
  std::promise<kb::Answer> answer;
  kb::dispatch(app, std::move(c), [&](kb::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

// The id is the same for each clip, so an error that quotes the title can't be confused with one
// that quotes the id.
Json clip(const std::string& title, double start, double end) {
  return Json{{"id", "c1"}, {"start", start}, {"end", end}, {"title", title}, {"hook", ""}, {"score", 80u}};
}

TEST(PageTexts, EchoesAreSafeGoneFilesAreNamedAndOnlyProjectFoldersCount) {
  TempDir dir;
  kb::App app;
  kb::NullEventSink quiet;
  // The app holds only a pointer to the sink, so the sink has to stay alive while work can still
  // send events.
  app.events = &quiet;
  const fs::path data = dir / "data";
  app.data_dir_override = data;
  const fs::path video = dir / "talk.mp4";
  kb::test::make_video(video, {160, 120, 1.5, true, false});
  const fs::path project = data / "projects" / "p1";
  fs::create_directories(project / "exports");
  // An empty word list is enough here: the last save_clips call succeeds on this folder, while its
  // own "exports" subfolder is refused.
  ASSERT_TRUE(kb::write_transcript_file(project / "transcript.json", kb::Transcript{"en", {}}));
  kb::test::write_file(data / "projects" / "file", "");
  // Opening a FIFO for reading normally blocks until a writer appears, so a folder check that
  // simply opened this path could hang instead of answering.
  ASSERT_EQ(::mkfifo((data / "projects" / "fifo").c_str(), 0600), 0);

  // An escape sequence and a line break, as a page (or whatever sends messages) may pass them.
  const std::string hostile = "\x1b[31m\r\n\x7f\xc2\x85";
  // Control characters below 0x20 become their picture at 0x2400 plus the code: 0x1b gives U+241B,
  // 0x0d gives U+240D, 0x0a gives U+240A. DEL becomes U+2421. The bytes c2 85 are U+0085, which
  // has no picture and becomes U+FFFD. The printable "[31m" stays.
  const std::string shown = "\u241b[31m\u240d\u240a\u2421\ufffd";
  // Only the style is bad, so the error must come from it. This request is nested and uses snake
  // case, unlike the camel case arguments of plan_for_clip.
  Json render{{"job", "e1"},
              {"project_dir", project.string()},
              {"input", video.string()},
              {"clips", Json::array({clip("T", 0, 1)})},
              {"aspect", "vertical"},
              {"style_id", hostile}};
  auto in = [](const fs::path& folder) { return Json{{"projectDir", folder.string()}, {"clips", Json::array()}}; };

  // Each row breaks one thing and gives the exact text expected. A missing file and a missing
  // parent folder must read the same, and the half-second clip falls under the one-second minimum.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"analyze", {{"job", "j1"}, {"input", ""}, {"model", "base.en"}}, "Choose a video file."},
      {"analyze",
       {{"job", "j1"}, {"input", (dir / "gone.mp4").string()}, {"model", "base.en"}},
       "The source video is missing. Was it moved or deleted?"},
      {"analyze",
       {{"job", "j1"}, {"input", (dir / "gone" / "talk.mp4").string()}, {"model", "base.en"}},
       "The source video is missing. Was it moved or deleted?"},
      {"analyze", {{"job", "j1"}, {"input", video.string()}, {"model", hostile}}, "unknown model " + shown},
      {"download_model", {{"id", hostile}}, "unknown model " + shown},
      {"plan_for_clip",
       {{"projectDir", project.string()},
        {"input", video.string()},
        {"clip", clip("T", 0, 1)},
        {"aspect", "vertical"},
        {"styleId", hostile}},
       "unknown caption style " + shown},
      {"render_clips", {{"request", render}}, "unknown caption style " + shown},
      {"save_clips",
       {{"projectDir", project.string()}, {"clips", Json::array({clip(hostile, 0, 0.5)})}},
       "clip " + shown + " must be at least 1 second long"},
      {"save_clips", in(project / "exports"), "not a Kettlebrim project"},
      {"save_clips", in(data / "projects" / "file"), "not a Kettlebrim project"},
      {"save_clips", in(data / "projects" / "fifo"), "not a Kettlebrim project"},
      {"transcript_words",
       {{"projectDir", (project / "exports").string()}, {"start", 0}, {"end", 1}},
       "not a Kettlebrim project"},
  };
  for (const auto& c : cases) {
    auto a = call(app, c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a.text, c.error) << c.command << " " << c.args.dump();
  }
  // Nothing was written into the folders that are not projects.
  EXPECT_TRUE(fs::is_empty(project / "exports"));
  // A refused save must not have replaced the plain file with a folder.
  EXPECT_TRUE(fs::is_regular_file(data / "projects" / "file"));
  // The project itself still takes its clips.
  EXPECT_TRUE(call(app, "save_clips", in(project)).ok);
  // Locals are destroyed in reverse order, the sink before the app, so the runtime is stopped
  // while the sink still exists.
  app.runtime.shutdown();
}

}  // namespace
