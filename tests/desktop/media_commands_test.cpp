/*
 * Checks how the application finds FFmpeg, what it reports about the tools and about media files,
 * and what it remembers between calls. The first tests run kb-call with a controlled environment;
 * the later ones work in this process on an App or a bare PipelineState, two of them changing
 * variables through ScopedEnv. Small shell scripts stand in for ffmpeg and ffprobe, and their log
 * files show how often a tool was started. What is kept lives in the state object: found tool
 * paths, the list of encoders, and a start-up filter listing that one environment check uses up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/pipeline/tools_state.hpp"
#include "desktop/setup_hook.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::test::TempDir;
using kb::test::write_script;

// Environment for kb-call with only the given folder searched (plus an empty PATH folder).
std::map<std::string, std::optional<std::string>> tools_in(const fs::path& dir, const fs::path& empty) {
  return {{"KETTLEBRIM_FFMPEG_DIR", dir.string()}, {"PATH", empty.string()}};
}

TEST(MediaCommands, ProbeMediaThroughKbCall) {
  TempDir home, media, empty;
  // The last two flags ask for an audio track and for rotation.
  kb::test::make_video(media / "wide.mp4", {1920, 1080, 0.3, true, false});
  kb::test::make_video(media / "rotated.mp4", {1920, 1080, 0.3, true, true});
  kb::test::make_video(media / "silent.mp4", {1920, 1080, 0.3, false, false});
  auto env = tools_in(kb::test::real_ffmpeg_dir(), empty.path());
  auto probe = [&](const fs::path& p) {
    // Building the arguments as Json escapes whatever the temporary path contains.
    return kb::test::kb_call(home.path(), {"probe_media", kb::json::Json{{"path", p.string()}}.dump()}, env).out;
  };
  auto wide = kb::json::Json::parse(probe(media / "wide.mp4"));
  ASSERT_TRUE(wide.contains("ok")) << wide.dump();
  EXPECT_EQ(wide["ok"]["width"], 1920);
  EXPECT_EQ(wide["ok"]["height"], 1080);
  EXPECT_EQ(wide["ok"]["fps"], 30.0);
  EXPECT_EQ(wide["ok"]["video_codec"], "h264");
  EXPECT_EQ(wide["ok"]["has_audio"], true);
  // A clip of 0.3 seconds needn't come out at exactly that length, so just a lower bound is
  // checked.
  EXPECT_GT(wide["ok"]["duration"].get<double>(), 0.2);
  // Json keeps its keys in the order they were added, so this also checks the order of the
  // answer's fields.
  EXPECT_EQ(std::vector<std::string>({"duration", "width", "height", "fps", "video_codec", "has_audio"}), [&] {
    std::vector<std::string> keys;
    for (auto it = wide["ok"].begin(); it != wide["ok"].end(); ++it) keys.push_back(it.key());
    return keys;
  }());
  auto rotated = kb::json::Json::parse(probe(media / "rotated.mp4"));
  // Width and height are swapped against the stored 1920 x 1080: the answer gives the size as
  // shown after rotation.
  EXPECT_EQ(rotated["ok"]["width"], 1080);
  EXPECT_EQ(rotated["ok"]["height"], 1920);
  auto silent = kb::json::Json::parse(probe(media / "silent.mp4"));
  EXPECT_EQ(silent["ok"]["has_audio"], false);
  auto missing = kb::json::Json::parse(probe(media / "missing.mp4"));
  EXPECT_EQ(missing["error"], "input file not found: " + (media / "missing.mp4").string());

  // The path doesn't exist either, yet the error is about the tool, so the tools are looked up
  // before the file.
  auto no_tools =
      kb::test::kb_call(home.path(), {"probe_media", R"({"path":"/x.mp4"})"}, tools_in(empty.path(), empty.path()));
  EXPECT_EQ(kb::json::Json::parse(no_tools.out)["error"],
            "ffmpeg was not found. Install FFmpeg or set KETTLEBRIM_FFMPEG_DIR");
  auto bad_arg = kb::test::kb_call(home.path(), {"probe_media", R"({"path":5})"}, env);
  EXPECT_EQ(kb::json::Json::parse(bad_arg.out)["error"],
            "invalid args `path` for command `probe_media`: invalid type: integer `5`, expected a string");
}

TEST(MediaCommands, EnvironmentThroughKbCall) {
  TempDir home, empty, fake;
  auto real = kb::test::kb_call(home.path(), {"environment"}, tools_in(kb::test::real_ffmpeg_dir(), empty.path()));
  // The expected text holds just where ffmpeg is in /usr/bin and x264 is the one encoder that
  // works.
  EXPECT_EQ(real.out,
            R"({"ok":{"ffmpeg":"/usr/bin/ffmpeg","encoders":["x264"],"captions_supported":true,"error":null}})"
            "\n")
      << real.err;

  // Missing tools are part of a successful answer here, with the reason in its error field, while
  // probe_media fails outright.
  auto none = kb::test::kb_call(home.path(), {"environment"}, tools_in(empty.path(), empty.path()));
  EXPECT_EQ(none.out, R"({"ok":{"ffmpeg":null,"encoders":[],"captions_supported":false,)"
                      R"("error":"ffmpeg was not found. Install FFmpeg or set KETTLEBRIM_FFMPEG_DIR"}})"
                      "\n");

  // An FFmpeg without the subtitles filter (and no H.264 encoder): it runs, captions are off.
  write_script(fake / "ffmpeg",
               "for a in \"$@\"; do [ \"$a\" = -filters ] && echo ' ... subtitles_x  V->V  not it'; done; exit 0\n");
  write_script(fake / "ffprobe", "exit 0\n");
  // The script lists subtitles_x, so a search for the bare prefix would wrongly report caption
  // support.
  auto bare = kb::test::kb_call(home.path(), {"environment"}, tools_in(fake.path(), empty.path()));
  EXPECT_EQ(bare.out, R"({"ok":{"ffmpeg":")" + (fake / "ffmpeg").string() +
                          R"(","encoders":[],"captions_supported":false,"error":null}})"
                          "\n");
}

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, since that call may invalidate the pointer from
  // getenv. A variable that wasn't set is kept as nullopt, apart from one set to an empty text.
  explicit ScopedEnv(std::map<std::string, std::string> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // A variable that wasn't set before is removed again, not left behind empty.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Like a page's request, but it relies on the answer arriving before dispatch returns, because the
// callback writes to a local.
std::string environment_answer(kb::App& app) {
  kb::Answer out;
  kb::dispatch(app, kb::Call{"environment", kb::json::Json::object(), false},
               [&](kb::Answer a) { out = std::move(a); });
  EXPECT_TRUE(out.ok) << out.text;
  return out.text;
}

TEST(MediaCommands, TheFirstEnvironmentCheckTakesTheStartUpListing) {
  TempDir dir, empty;
  auto log = dir / "log";
  // Logs each filter listing and names the subtitles filter in it; no H.264 encoder.
  auto ffmpeg = "for a in \"$@\"; do [ \"$a\" = -filters ] && echo L >> '" + log.string() +
                "' && echo ' ... subtitles  V->V  burn in'; done; exit 0\n";
  auto answer =
      R"({"ffmpeg":")" + (dir / "ffmpeg").string() + R"(","encoders":[],"captions_supported":true,"error":null})";
  write_script(dir / "ffprobe", "exit 0\n");
  // Declared before both App objects, so the old environment comes back after they are gone.
  ScopedEnv env({{"KETTLEBRIM_FFMPEG_DIR", dir.path().string()}, {"PATH", empty.path().string()}});
  {
    write_script(dir / "ffmpeg", ffmpeg);
    kb::App app;
    kb::spawn_ffmpeg_checks(app);
    EXPECT_EQ(environment_answer(app), answer);
    EXPECT_EQ(kb::test::read_file(log), "L\n");  // the start-up listing, and no other
    EXPECT_EQ(environment_answer(app), answer);
    EXPECT_EQ(kb::test::read_file(log), "L\nL\n");  // every later check lists for itself
  }
  // FFmpeg installed after start-up: the first check lists then, and sees the filter.
  fs::remove(dir / "ffmpeg");
  fs::remove(log);
  kb::App app;
  kb::spawn_ffmpeg_checks(app);
  {
    // Without this wait the start-up task might still be searching when the script is written
    // below, find it, and make its own listing. The inner scope lets go of the mutex before the
    // check runs.
    std::lock_guard guard(app.state.early_listing_mutex);
    app.state.early_listing.wait();  // dropped by the start-up task, which found no FFmpeg
  }
  write_script(dir / "ffmpeg", ffmpeg);
  EXPECT_EQ(environment_answer(app), answer);
  // The log was removed above, so this single line comes from the check itself.
  EXPECT_EQ(kb::test::read_file(log), "L\n");
}

TEST(MediaCommands, ToolPathsAreKeptOnlyOnceFound) {
  TempDir dir;
  ScopedEnv env({{"KETTLEBRIM_FFMPEG_DIR", dir.path().string()}, {"PATH", (dir / "nothing").string()}});

  kb::PipelineState state;
  auto first = kb::ffmpeg_tools(state);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "ffmpeg was not found. Install FFmpeg or set KETTLEBRIM_FFMPEG_DIR");
  // ffmpeg is looked for first, so with it in place the next error names ffprobe.
  write_script(dir / "ffmpeg", "exit 0\n");
  auto second = kb::ffmpeg_tools(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "ffprobe was not found. Install FFmpeg or set KETTLEBRIM_FFMPEG_DIR");
  // Finding one of the two tools isn't enough to store anything; the next call searches for both
  // again.
  EXPECT_EQ(state.tool_paths.get(), nullptr);
  write_script(dir / "ffprobe", "exit 0\n");
  auto third = kb::ffmpeg_tools(state);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ffmpeg, dir / "ffmpeg");
  EXPECT_EQ(third->ffprobe, dir / "ffprobe");
  // Kept: later calls no longer search.
  fs::remove(dir / "ffmpeg");
  auto kept = kb::ffmpeg_tools(state);
  ASSERT_TRUE(kept);
  // The file is gone, so this path can come just from the stored result.
  EXPECT_EQ(kept->ffmpeg, dir / "ffmpeg");
}

TEST(MediaCommands, EncodersAreDetectedOnceAndEmptyIsKept) {
  TempDir dir;
  auto log = dir / "log";
  // Lists libx264, passes its test encode, and logs each call.
  write_script(dir / "ffmpeg", "echo x >> '" + log.string() + "'\nsleep 0.1\necho ' V..... libx264  x264'\n");
  kb::PipelineState state;
  kb::FfmpegTools tools{dir / "ffmpeg", dir / "ffprobe"};
  // The script sleeps 0.1 seconds per call, so the other callers arrive while the first detection
  // is still running and have to wait for its result.
  std::vector<std::thread> callers;
  // Sized before the threads start: each writes its own element, and the vector doesn't grow under
  // them.
  std::vector<std::vector<kb::Encoder>> seen(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] { seen[i] = kb::usable_encoders(state, tools); });
  }
  for (auto& t : callers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, std::vector<kb::Encoder>{kb::Encoder::x264});
  EXPECT_EQ(kb::test::read_file(log), "x\nx\n");  // one listing and one test encode in all

  // An ffmpeg that cannot run stores an empty list, which stays even once it could run.
  kb::PipelineState broken;
  kb::test::write_file(dir / "plain", "not a program");
  kb::FfmpegTools unrunnable{dir / "plain", dir / "ffprobe"};
  EXPECT_TRUE(kb::usable_encoders(broken, unrunnable).empty());
  // A null pointer means not detected yet; a pointer to an empty list means detected, with nothing
  // usable.
  ASSERT_NE(broken.available_encoders.get(), nullptr);
  // These tools do work, but the state has its answer already and doesn't ask them.
  EXPECT_TRUE(kb::usable_encoders(broken, tools).empty());
}

}  // namespace
