/*
 * Sends preview_source requests through the dispatcher to an app set up over temporary folders,
 * then checks the answer and the files left in the project folder. Some tests run the real FFmpeg;
 * others put a shell script in its place that records its arguments, fails, counts its runs or
 * holds an encode open while an export runs beside it. The last tests cover refusals, their order,
 * and when a plain source joins the scope. Tool paths go into the app state before the first
 * request.
 */
#include "desktop/pipeline/preview.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "core/library/projects.hpp"
#include "core/media/encoders.hpp"
#include "core/media/preview_proxy.hpp"
#include "core/transcript/transcript.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/pipeline/library_access.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = kb::library;
using kb::json::Json;
using kb::test::TempDir;

// The preview's partial file in `dir` (a new name each run), or empty.
fs::path partial_in(const fs::path& dir) {
  // With an error code given, a folder that can't be opened yields the end iterator, so the empty
  // path comes back instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The middle part changes from run to run: .preview.mp4.12-3.partial.mp4 matches, the finished
    // preview.mp4 does not.
    if (name.starts_with(".preview.mp4.") && name.ends_with(".partial.mp4")) return entry.path();
  }
  return {};
}

// One project, p1, with its source video outside the data folder. Members are initialised in the
// order written, so home must stay above data, data above dir and media above source. The app is
// destroyed before the temporary folders it works in.
struct PreviewProject {
  TempDir home;
  TempDir media;
  kb::App app;
  fs::path data = home / "data";
  fs::path dir = data / "projects" / "p1";
  fs::path source = media / "talk.mp4";

  explicit PreviewProject(const fs::path& ffmpeg_dir = kb::test::real_ffmpeg_dir()) {
    app.data_dir_override = data;
    fs::create_directories(dir);
    app.state.tool_paths.set_if_empty({ffmpeg_dir / "ffmpeg", ffmpeg_dir / "ffprobe"});
  }
  // Adds the library row that ties p1 to its source; without it a plain, non-proxy request is
  // refused. A failed ASSERT_TRUE leaves this helper, not the test that called it.
  void record_source(const fs::path& recorded) {
    lib::Project p;
    p.id = "p1";
    p.title = "Talk";
    p.source_path = recorded;
    p.project_dir = dir;
    auto r =
        kb::with_library(app.state.library_db, data, [&](lib::Connection& c) { return lib::upsert_project(c, p); });
    ASSERT_TRUE(r) << r.error();
  }
  // Turns the callback into a blocking call: get waits until the answer is moved into the promise,
  // so a command that gave no answer would hang here. An empty project_dir stands for the
  // project's own folder.
  kb::Answer preview(const fs::path& input, bool proxy, const std::string& project_dir = "") {
    Json args{
        {"projectDir", project_dir.empty() ? dir.string() : project_dir}, {"input", input.string()}, {"proxy", proxy}};
    std::promise<kb::Answer> answered;
    auto future = answered.get_future();
    kb::dispatch(app, kb::Call{"preview_source", args}, [&](kb::Answer a) { answered.set_value(std::move(a)); });
    return future.get();
  }
};

// A successful answer is JSON text, so the expected path needs its surrounding quotes and escapes
// too.
std::string quoted(const fs::path& p) { return Json(p.string()).dump(); }

// Asks the system's ffprobe, whatever tools the app was given. A failed run is noted with EXPECT
// because ASSERT can't be used in a function that returns a value.
Json probe_streams(const fs::path& file) {
  auto r = kb::test::run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,width,height,pix_fmt", "-of", "json", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return Json::parse(r.out)["streams"];
}

TEST(PreviewProxy, MakesA540LineH264CopyOnceAndReusesIt) {
  PreviewProject p;
  p.app.state.available_encoders.set_if_empty({kb::Encoder::x264});
  kb::test::make_video(p.source, {.width = 640, .height = 360, .seconds = 0.5, .audio = true});
  auto made = p.preview(p.source, true);
  fs::path proxy = p.dir / "preview.mp4";
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_EQ(made.text, quoted(proxy));
  auto streams = probe_streams(proxy);
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["height"], 540);
  EXPECT_EQ(streams[0]["width"], 960);
  EXPECT_EQ(streams[0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(streams[1]["codec_name"], "aac");
  auto bytes = kb::test::read_file(proxy);
  ASSERT_NE(bytes.find("moov"), std::string::npos);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << "the index must come first";
  EXPECT_EQ(partial_in(p.dir), fs::path());

  // Inode and time together tell reuse from a second encode: a new file renamed into place would
  // bring another inode, and writing into the old one would move its modification time.
  struct stat before {};
  ASSERT_EQ(::stat(proxy.c_str(), &before), 0);
  // A changed source does not matter: the proxy is answered as it is.
  kb::test::make_video(p.source, {.width = 320, .height = 240, .seconds = 0.3, .audio = false});
  auto again = p.preview(p.source, true);
  EXPECT_EQ(again.text, made.text);
  struct stat after {};
  ASSERT_EQ(::stat(proxy.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(PreviewProxy, SourceWithoutAudioGivesAVideoOnlyProxy) {
  TempDir dir;
  kb::test::make_video(dir / "silent.mov", {.width = 320, .height = 240, .seconds = 0.4, .audio = false});
  // The question mark in the audio map 0:a:0? lets FFmpeg go on when the source has no sound; a
  // plain 0:a:0 would make this encode fail.
  auto made = kb::make_preview_proxy("/usr/bin/ffmpeg", dir / "silent.mov", dir / "preview.mp4", kb::Encoder::x264);
  ASSERT_TRUE(made) << made.error().display();
  auto streams = probe_streams(dir / "preview.mp4");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["width"], 720);  // 320x240 at 540 lines
}

TEST(PreviewProxy, TheSourcesProbeBringsItsFixes) {
  PreviewProject p;
  p.app.state.available_encoders.set_if_empty({kb::Encoder::x264});
  kb::test::make_video(p.source,
                       {.width = 720, .height = 480, .seconds = 0.4, .audio = false, .sample_aspect = "32/27"});
  auto made = p.preview(p.source, true);
  ASSERT_TRUE(made.ok) << made.text;
  auto streams = probe_streams(p.dir / "preview.mp4");
  ASSERT_EQ(streams.size(), 1u);
  // 720 stored columns at 32/27 show as 853.3, taken as 854. At 540 lines that is 854 * 540 / 480
  // = 960.75, and the -2 in the scale filter settles on the nearest even width, 960.
  EXPECT_EQ(streams[0]["width"], 960);  // 854x480 on display; the stored shape alone gives 810
}

TEST(PreviewProxy, RunsExactlyItsArgumentsAndRenamesThePartialFile) {
  TempDir tools;
  // Records its arguments one per line and writes the output it was given (the last one).
  kb::test::write_script(tools / "ffmpeg", "for a in \"$@\"; do printf '%s\\n' \"$a\"; last=$a; done > \"" +
                                               (tools / "args").string() + "\"; echo made > \"$last\"\n");
  // This folder holds no ffprobe and the source is no video, so a probe has nothing to tell; the
  // request must still encode, with the plain scale filter.
  PreviewProject p(tools.path());
  p.app.state.available_encoders.set_if_empty({kb::Encoder::x264, kb::Encoder::open_h264});
  kb::test::write_file(p.source, "not really a video");
  auto made = p.preview(p.source, true);
  ASSERT_TRUE(made.ok) << made.text;
  // Spelled out in order, apart from the encoder's own arguments: those come from encoder_args, so
  // they can change there without breaking this test.
  std::string expected;
  for (const auto& a :
       std::vector<std::string>{"-hide_banner", "-y", "-v", "error", "-i", p.source.string(), "-map", "0:v:0", "-map",
                                "0:a:0?", "-vf", "scale=-2:540,setsar=1,format=yuv420p"})
    expected += a + "\n";
  for (const auto& a : kb::encoder_args(kb::Encoder::x264, 1500000)) expected += a + "\n";
  // The partial file is handed over as the descriptor FFmpeg inherits, so the muxer is named.
  expected += "-color_primaries\nbt709\n-color_trc\nbt709\n-colorspace\nbt709\n";
  // Every frame at its source time; the sound on the picture's time line, as in a rendered clip.
  expected += "-fps_mode\nvfr\n-enc_time_base:v\n-1\n-af\naresample=async=1:first_pts=0\n";
  expected += "-c:a\naac\n-b:a\n128k\n-movflags\n+faststart\n-f\nmp4\n/proc/self/fd/";
  const std::string args = kb::test::read_file(tools / "args");
  EXPECT_TRUE(args.starts_with(expected)) << args;
  // Finds the first line end after the fixed text. If the output is /proc/self/fd/7, that is the
  // file's last character, at size - 1; a further argument would put a line end before it and
  // fail.
  EXPECT_EQ(args.find('\n', expected.size()), args.size() - 1) << args;
  EXPECT_EQ(kb::test::read_file(p.dir / "preview.mp4"), "made\n");
  EXPECT_EQ(partial_in(p.dir), fs::path());
}

TEST(PreviewProxy, AFailedEncodeLeavesNothingAndShowsTheLastTwelveLines) {
  TempDir tools;
  kb::test::write_script(tools / "ffmpeg",
                         "for a in \"$@\"; do last=$a; done; echo partial > \"$last\"\n"
                         "i=1; while [ $i -le 20 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 3\n");
  PreviewProject p(tools.path());
  p.app.state.available_encoders.set_if_empty({kb::Encoder::x264});
  kb::test::write_file(p.source, "x");
  std::string tail;
  // The last 12 of 20 lines are 9 to 20, joined by line breaks with none at either end.
  for (int i = 9; i <= 20; ++i) tail += (i > 9 ? "\n" : "") + ("line " + std::to_string(i));
  auto failed = p.preview(p.source, true);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "couldn't prepare a preview: ffmpeg failed (exit code 3): " + tail);
  EXPECT_EQ(partial_in(p.dir), fs::path());
  EXPECT_FALSE(fs::exists(p.dir / "preview.mp4"));
}

TEST(PreviewProxy, ConcurrentRequestsEncodeOnce) {
  TempDir tools;
  // Each run appends a line to runs, so encodes can be counted. The sleep keeps the first one open
  // long enough for the second request to arrive during it.
  kb::test::write_script(tools / "ffmpeg",
                         "echo run >> \"" + (tools / "runs").string() +
                             "\"; sleep 0.3; for a in \"$@\"; do last=$a; done; echo ok > \"$last\"\n");
  PreviewProject p(tools.path());
  p.app.state.available_encoders.set_if_empty({kb::Encoder::x264});
  kb::test::write_file(p.source, "x");
  auto first = std::async(std::launch::async, [&] { return p.preview(p.source, true); });
  auto second = std::async(std::launch::async, [&] { return p.preview(p.source, true); });
  auto a = first.get(), b = second.get();
  EXPECT_TRUE(a.ok && b.ok) << a.text << " / " << b.text;
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(kb::test::read_file(tools / "runs"), "run\n");
}

// FFmpeg as it is, except that a preview encode (the one scaling to 540 lines) writes its
// partial file and then waits until `go` exists, so a test can start other jobs while the
// preview is still being written.
struct HeldPreviewTools {
  TempDir dir;
  fs::path go = dir / "go";
  HeldPreviewTools() {
    const auto real = kb::test::real_ffmpeg_dir();
    // "$*" joins the arguments with spaces, so the pattern finds the preview's filter among them;
    // other calls become the real FFmpeg through exec. The wait ends after 2400 turns of 0.05 s,
    // about two minutes, so the script can't run for good. Exit code 0 lets its one word pass as a
    // finished encode.
    kb::test::write_script(dir / "ffmpeg",
                           "for a in \"$@\"; do last=$a; done\n"
                           "case \"$*\" in *scale=-2:540*)\n"
                           "  echo partial > \"$last\"\n"
                           "  i=0; while [ ! -e '" +
                               go.string() +
                               "' ] && [ $i -lt 2400 ]; do\n"
                               "    sleep 0.05; i=$((i+1)); done\n"
                               "  exit 0;;\n"
                               "esac\n"
                               "exec '" +
                               (real / "ffmpeg").string() + "' \"$@\"\n");
    kb::test::write_script(dir / "ffprobe", "exec '" + (real / "ffprobe").string() + "' \"$@\"\n");
  }
  // Lets the held encode finish.
  void release() const { kb::test::write_file(go, ""); }
  ~HeldPreviewTools() { release(); }
};

// Polls (the machine may be busy) until a preview's partial file is in `dir`; empty when none came.
fs::path appears(const fs::path& dir) {
  // 12000 tries 10 ms apart give at least two minutes.
  for (int i = 0; i < 12000; ++i) {
    if (fs::path partial = partial_in(dir); !partial.empty()) return partial;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

kb::Answer dispatch_and_wait(kb::App& app, const std::string& command, const Json& args) {
  std::promise<kb::Answer> answered;
  auto future = answered.get_future();
  kb::dispatch(app, kb::Call{command, args}, [&](kb::Answer a) { answered.set_value(std::move(a)); });
  return future.get();
}

// An export request for a 0.5 s clip; the project gets the transcript an export needs.
Json render_request(const fs::path& dir, const fs::path& source) {
  EXPECT_TRUE(kb::write_transcript_file(dir / "transcript.json", kb::Transcript{"en", {{0.1, 0.4, "Hi.", {}}}}));
  Json clip{{"id", "c1"}, {"start", 0.0}, {"end", 0.5}, {"title", "One"}, {"hook", ""}, {"score", 80u}};
  return Json{{"request",
               {{"job", "e1"},
                {"project_dir", dir.string()},
                {"input", source.string()},
                {"clips", Json::array({clip})},
                {"aspect", "vertical"},
                {"style_id", nullptr},
                {"font", nullptr}}}};
}

// A preview being encoded is a job at work: an export starting meanwhile must not take its
// partial file for a leftover of a killed run.
TEST(PreviewProxy, AnExportStartedMidEncodeLeavesThePartialFile) {
  HeldPreviewTools tools;
  PreviewProject p(tools.dir.path());
  p.app.state.available_encoders.set_if_empty({kb::Encoder::x264});
  kb::test::make_video(p.source, {.width = 320, .height = 240, .seconds = 1.0, .audio = true});
  // Blocks while the script holds the encode, so it needs its own thread. Waiting for the partial
  // file then proves the encode began before the export.
  auto preview = std::async(std::launch::async, [&] { return p.preview(p.source, true); });
  const fs::path partial = appears(p.dir);
  ASSERT_NE(partial, fs::path());

  auto exported = dispatch_and_wait(p.app, "render_clips", render_request(p.dir, p.source));
  EXPECT_TRUE(exported.ok) << exported.text;
  EXPECT_TRUE(fs::exists(partial));
  // Must come before get, which waits for the script, which waits for go.
  tools.release();
  auto made = preview.get();
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_EQ(kb::test::read_file(p.dir / "preview.mp4"), "partial\n");
}

// The same when the preview is encoded by another process sharing the data folder.
TEST(PreviewProxy, AJobOfAnotherProcessLeavesThePartialFile) {
  HeldPreviewTools tools;
  TempDir home, media;
  // The folder that a process started with this home uses, so both processes share one project.
  const fs::path data = kb::test::data_dir_for_home(home.path());
  const fs::path dir = data / "projects" / "p1";
  fs::create_directories(dir);
  const fs::path source = media / "talk.mp4";
  kb::test::make_video(source, {.width = 320, .height = 240, .seconds = 1.0, .audio = true});
  Json args{{"projectDir", dir.string()}, {"input", source.string()}, {"proxy", true}};
  auto other = std::async(std::launch::async, [&] {
    return kb::test::kb_call(home.path(), {"preview_source", args.dump()},
                             {{"KETTLEBRIM_FFMPEG_DIR", tools.dir.path().string()}});
  });
  const fs::path partial = appears(dir);
  bool started = !partial.empty();
  // The failure message below calls get, which waits for the other process, so its encode is let
  // go first.
  if (!started) tools.release();
  // The streamed message is evaluated when the assertion fails and not otherwise, which leaves the
  // future's single get for the end of the test.
  ASSERT_TRUE(started) << other.get().err;

  kb::App app;
  app.data_dir_override = data;
  const auto real = kb::test::real_ffmpeg_dir();
  app.state.tool_paths.set_if_empty({real / "ffmpeg", real / "ffprobe"});
  app.state.available_encoders.set_if_empty({kb::Encoder::x264});
  auto exported = dispatch_and_wait(app, "render_clips", render_request(dir, source));
  EXPECT_TRUE(exported.ok) << exported.text;
  EXPECT_TRUE(fs::exists(partial));
  tools.release();
  auto answered = other.get();
  EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
  EXPECT_EQ(kb::test::read_file(dir / "preview.mp4"), "partial\n");
  app.runtime.shutdown();
}

TEST(PreviewSource, RefusalsInOrder) {
  PreviewProject p;
  // An empty list means no usable encoder. A proxy request that passed the earlier checks would
  // end in the encoder error, so the other errors show what is checked before it.
  p.app.state.available_encoders.set_if_empty({});
  kb::test::write_file(p.source, "x");
  kb::test::write_file(p.media / "clip.avi", "x");
  kb::test::write_file(p.media / "Loud.MOV", "x");
  fs::create_directories(p.media / "folder.mp4");
  fs::create_directories(p.home / "elsewhere" / "projects" / "p1");
  const std::string missing = kb::kSourceMissing;
  struct Case {
    fs::path input;
    std::string project_dir;
    bool proxy;
    std::string error;
  };
  // The source comes first (extension, presence, regular file), then the project folder, then the
  // encoder. The path with two .. steps resolves to home, and projects itself is no project.
  // Loud.MOV gets as far as the encoder check, so the extension's case doesn't matter.
  const Case cases[] = {
      {p.media / "clip.avi", "", true, missing},
      {p.media / "gone.mp4", "", true, missing},
      {p.media / "folder.mp4", "", false, missing},
      {p.media / "clip.avi", "/nowhere", false, missing},  // the source is checked first
      {p.source, (p.home / "elsewhere" / "projects" / "p1").string(), true, "not a Kettlebrim project"},
      {p.source, (p.home / "elsewhere" / "projects" / "p1").string(), false, "not a Kettlebrim project"},
      {p.source, (p.data / "projects" / ".." / "..").string(), true, "not a Kettlebrim project"},
      {p.source, (p.data / "projects").string(), false, "not a Kettlebrim project"},
      {p.media / "Loud.MOV", "", true, "no H.264 encoder available"},
  };
  for (const auto& c : cases) {
    auto a = p.preview(c.input, c.proxy, c.project_dir);
    EXPECT_FALSE(a.ok) << c.input;
    EXPECT_EQ(a.text, c.error) << c.input << " " << c.project_dir;
  }
}

TEST(PreviewSource, ThePlainSourceJoinsTheScopeOnlyWhenItIsTheProjectsOwn) {
  PreviewProject p;
  kb::test::write_file(p.source, "x");
  kb::test::write_file(p.media / "other.mp4", "y");
  fs::create_symlink(p.source, p.media / "link.mp4");
  fs::create_symlink(p.media / "other.mp4", p.media / "other-link.m4v");
  // The file exists, yet the answer is that for a missing one, because no library row names it as
  // the project's source.
  EXPECT_EQ(p.preview(p.source, false).text, kb::kSourceMissing) << "no library row yet";
  p.record_source(p.source);

  auto other = p.preview(p.media / "other.mp4", false);
  EXPECT_EQ(other.text, kb::kSourceMissing);
  EXPECT_FALSE(p.app.scope.check(p.media / "other.mp4"));
  EXPECT_EQ(p.preview(p.media / "other-link.m4v", false).text, kb::kSourceMissing);
  // Checked again on the target, since the request through the link could have let it in.
  EXPECT_FALSE(p.app.scope.check(p.media / "other.mp4"));

  // The answer is the input text as given, even when it reaches the source through a link.
  auto via_link = p.preview(p.media / "link.mp4", false);
  EXPECT_TRUE(via_link.ok) << via_link.text;
  EXPECT_EQ(via_link.text, quoted(p.media / "link.mp4"));
  auto own = p.preview(p.source, false);
  EXPECT_EQ(own.text, quoted(p.source));
  // The scope answers with the resolved path, so the expected one is resolved too; the temporary
  // folder may itself lie behind a link.
  EXPECT_EQ(p.app.scope.check(p.source).value(), fs::canonical(p.source));
}

}  // namespace
