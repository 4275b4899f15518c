/*
 * Exercises error texts, the search for FFmpeg's programs and the running of them, using small
 * shell scripts in temporary folders in place of the real tools. The lookups depend on
 * process-wide state (environment variables and the current folder), so tests that change it go
 * through a Scope object, which puts it back at the end. Failures are compared both by kind and by
 * the text shown to the user, since callers may depend on either.
 */
#include "core/media/tools.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "core/media/probe.hpp"
#include "core/util/clock.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::CoreError;
using kb::test::TempDir;
using kb::test::write_file;
using kb::test::write_script;

// Sets or removes environment variables and the current folder for one test, then restores them.
class Scope {
 public:
  // Also runs when a failed ASSERT leaves the test early, so a changed PATH or folder does not
  // leak into the next test. Variables that were absent are removed again, not set to empty.
  ~Scope() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    if (cwd_) fs::current_path(*cwd_);
  }
  void set(const std::string& key, std::optional<std::string> value) {
    // Only the first change to a key records the old value. Setting PATH twice, as the tests below
    // do, must still restore what was there before the first call.
    if (!saved_.contains(key)) {
      // The text is copied at once because a later setenv or unsetenv may invalidate the pointer
      // getenv returned.
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(key.c_str(), value->c_str(), 1);
    else ::unsetenv(key.c_str());
  }
  void chdir(const fs::path& p) {
    // Saved once, so several moves still lead back to the folder the test began in.
    if (!cwd_) cwd_ = fs::current_path();
    fs::current_path(p);
  }

 private:
  // An empty optional marks a variable that did not exist, while a key missing from the map was
  // never touched.
  std::map<std::string, std::optional<std::string>> saved_;
  std::optional<fs::path> cwd_;
};

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    const char* text;
  };
  // Two rows show less obvious rules: a missing exit code reads as a stop by a signal, and the
  // byte FF, which is not valid UTF-8, is shown as the replacement character EF BF BD.
  const Case cases[] = {
      {CoreError::tool_not_found("ffmpeg"), "ffmpeg was not found. Install FFmpeg or set KETTLEBRIM_FFMPEG_DIR"},
      {CoreError::tool_failed("ffmpeg", 1, "boom"), "ffmpeg failed (exit code 1): boom"},
      {CoreError::tool_failed("ffprobe", std::nullopt, ""), "ffprobe failed (stopped by a signal): "},
      {CoreError::tool_failed("ffmpeg", -3, "x"), "ffmpeg failed (exit code -3): x"},
      {CoreError::input_not_found("/a/\xff.mp4"), "input file not found: /a/\xEF\xBF\xBD.mp4"},
      {CoreError::no_video_stream(), "no video stream in input"},
      {CoreError::no_audio_stream(), "no audio stream in input"},
      {CoreError::download("HTTP 404"), "download failed: HTTP 404"},
      {CoreError::message("just this"), "just this"},
      {CoreError::transcription("bad model"), "transcription failed: bad model"},
      {CoreError::invalid("project library: locked"), "invalid argument: project library: locked"},
      {CoreError::cancelled(), "render cancelled"},
      {CoreError::io_errno(2), "No such file or directory (os error 2)"},
      {CoreError::json("expected value at line 1 column 1"), "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // Twelve kinds in their fixed order.
  EXPECT_EQ(static_cast<int>(CoreError::Kind::NoAudioStream), 4);
  // Json is the last of the twelve, counted from 0, so inserting or reordering kinds shows up
  // here.
  EXPECT_EQ(static_cast<int>(CoreError::Kind::Json), 11);
}

TEST(Tools, TailLines) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string tail;
  };
  std::string hundred;
  std::string last40;
  for (int i = 1; i <= 100; ++i) {
    hundred += "line" + std::to_string(i) + "\n";
    if (i > 61) last40.push_back('\n');
    if (i > 60) last40.append("line").append(std::to_string(i));
  }
  // CRLF counts as a line end but a lone CR stays in the text. Blank lines count towards n: the
  // last two lines of "a\n\nb" are an empty one and "b", giving "\nb".
  const Case cases[] = {
      {"one\r\ntwo\r\n", 40, "one\ntwo"},
      {hundred, 40, last40},
      {"", 40, ""},
      {"a\n\nb", 2, "\nb"},
      {"a\rb\n", 40, "a\rb"},
      {"x\n", 0, ""},
      {"\n", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::tail_lines(c.text, c.n), c.tail) << c.text;
}

TEST(Tools, UnixNowIsTheWallClock) {
  auto now = kb::unix_now();
  auto expected = static_cast<std::uint64_t>(::time(nullptr));
  // The smaller value is subtracted from the larger because the numbers are unsigned and a
  // negative difference would wrap to a huge one.
  EXPECT_LE(now > expected ? now - expected : expected - now, 2u);
}

TEST(Tools, SearchFolders) {
  Scope scope;
  scope.set("KETTLEBRIM_FFMPEG_DIR", "/some/where");
  auto dirs = kb::tool_search_dirs();
  ASSERT_EQ(dirs.size(), 6u);
  EXPECT_EQ(dirs[0], "/some/where");
  EXPECT_EQ(dirs[1], fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(dirs[2], "/opt/homebrew/opt/ffmpeg-full/bin");
  EXPECT_EQ(dirs[5], "/usr/local/bin");

  // A variable set to nothing still adds an entry, an empty path, whereas an unset one adds none
  // and leaves five folders.
  scope.set("KETTLEBRIM_FFMPEG_DIR", "");
  dirs = kb::tool_search_dirs();
  ASSERT_EQ(dirs.size(), 6u);
  EXPECT_EQ(dirs[0], "");
  scope.set("KETTLEBRIM_FFMPEG_DIR", std::nullopt);
  EXPECT_EQ(kb::tool_search_dirs().size(), 5u);
}

TEST(Tools, FindToolInFolders) {
  TempDir dir;
  Scope scope;
  // Without PATH, a tool can only come from the folders passed in, so an installed ffmpeg cannot
  // satisfy these lookups.
  scope.set("PATH", std::nullopt);
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  fs::create_directories(dir / "links");
  fs::create_directories(dir / "folder/ffmpeg");
  write_file(dir / "second/ffmpeg", "not executable");  // folders need only a regular file
  write_script(dir / "first/ffmpeg", "exit 0\n");
  fs::create_symlink(dir / "second/ffmpeg", dir / "links/ffmpeg");

  auto found = kb::find_tool("ffmpeg", {dir / "first", dir / "second"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "first/ffmpeg");
  // The first folder does not exist and in the second "ffmpeg" is itself a directory, so the
  // search moves on to the third.
  found = kb::find_tool("ffmpeg", {dir / "missing", dir / "folder", dir / "second"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "second/ffmpeg");
  // A link to a regular file is accepted and returned under its own path, not its target's.
  found = kb::find_tool("ffmpeg", {dir / "links"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "links/ffmpeg");

  // An empty folder entry tries the bare name against the current folder.
  scope.chdir(dir / "second");
  found = kb::find_tool("ffmpeg", {""});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "ffmpeg");

  auto missing = kb::find_tool("ffmpeg", {dir / "folder"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CoreError::Kind::ToolNotFound);
  EXPECT_TRUE(missing.error().display().starts_with("ffmpeg was not found"));
}

TEST(Tools, FindToolOnPath) {
  TempDir dir;
  Scope scope;
  fs::create_directories(dir / "home/bin");
  fs::create_directories(dir / "work/bin");
  fs::create_directories(dir / "plain");
  write_file(dir / "plain/ffmpeg", "not executable");
  scope.set("HOME", (dir / "home").string());
  scope.chdir(dir / "work");

  // Only executable files count on PATH.
  scope.set("PATH", (dir / "plain").string());
  // The same kind of file is accepted from a folder in the list, as FindToolInFolders shows, but
  // not from PATH.
  EXPECT_FALSE(kb::find_tool("ffmpeg", {}));

  // "~/bin" then an empty entry: the home folder's bin, then the current folder.
  scope.set("PATH", "~/bin:");
  write_script(dir / "work/ffmpeg", "exit 0\n");
  // The home folder's bin has no ffmpeg yet, so the empty entry after the colon decides. Once the
  // script is written there, the earlier entry wins.
  auto found = kb::find_tool("ffmpeg", {});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "work/ffmpeg");
  write_script(dir / "home/bin/ffmpeg", "exit 0\n");
  found = kb::find_tool("ffmpeg", {});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "home/bin/ffmpeg");

  // Relative entries are taken from the current folder, a leading "./" dropped.
  write_script(dir / "work/bin/ffprobe", "exit 0\n");
  for (const char* entry : {"bin", "./bin", "/nonexistent:bin"}) {
    scope.set("PATH", entry);
    found = kb::find_tool("ffprobe", {});
    ASSERT_TRUE(found) << entry;
    EXPECT_EQ(*found, dir / "work/bin/ffprobe") << entry;
  }

  scope.set("PATH", std::nullopt);
  auto none = kb::find_tool("ffprobe", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "ffprobe was not found. Install FFmpeg or set KETTLEBRIM_FFMPEG_DIR");
}

TEST(Tools, RunToolFailures) {
  TempDir dir;
  auto tool = dir / "tool";
  struct Case {
    const char* body;
    const char* display;
  };
  // In the second row the shell's printf turns \377 into the byte FF, which comes back as the
  // replacement character, and the final newline is gone from the text.
  const Case cases[] = {
      {"exit 1\n", "ffmpeg failed (exit code 1): "},
      {"printf 'bad \\377 byte\\n' >&2; exit 2\n", "ffmpeg failed (exit code 2): bad \xEF\xBF\xBD byte"},
      {"kill -KILL $$\n", "ffmpeg failed (stopped by a signal): "},
  };
  for (const auto& c : cases) {
    write_script(tool, c.body);
    auto r = kb::run_tool("ffmpeg", kb::process::Command{tool, {}, std::nullopt, {}});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, CoreError::Kind::ToolFailed);
    EXPECT_EQ(r.error().display(), c.display);
  }

  // Writes 100 lines to stderr, of which the error keeps the last 40: 100 - 40 = 60, so the tail
  // begins at "err 61".
  write_script(tool, "i=1; while [ $i -le 100 ]; do echo \"err $i\" >&2; i=$((i+1)); done; exit 1\n");
  auto r = kb::run_tool("ffprobe", kb::process::Command{tool, {}, std::nullopt, {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().stderr_tail.starts_with("err 61\nerr 62\n"));
  EXPECT_TRUE(r.error().stderr_tail.ends_with("\nerr 100"));

  write_script(tool, "printf 'out'; printf 'err' >&2\n");
  auto ok = kb::run_tool("ffmpeg", kb::process::Command{tool, {}, std::nullopt, {}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");

  // A program that cannot be started is an Io error, distinct from one that ran and failed.
  auto missing = kb::run_tool("ffmpeg", kb::process::Command{dir / "nothing", {}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CoreError::Kind::Io);
}

// FFmpeg's linear-algebra dependency would start a spinning thread per processor: each run gets
// one, unless the user chose a number.
TEST(Tools, MediaRunsGetOneLinearAlgebraThread) {
  TempDir dir;
  write_file(dir / "in.mp4", "x");
  auto fake = dir / "ffprobe";
  write_script(fake, "printf '%s' \"${OPENBLAS_NUM_THREADS-unset}\" > '" + (dir / "seen").string() + "'\nexit 1\n");
  Scope scope;
  // The first round removes the variable and expects the default of 1; the second sets 3 and
  // expects it to pass through unchanged.
  for (auto [ours, seen] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "1"}, {"3", "3"}}) {
    scope.set("OPENBLAS_NUM_THREADS", ours);
    (void)kb::probe_video(fake, dir / "in.mp4");
    EXPECT_EQ(kb::test::read_file(dir / "seen"), seen);
  }
}

TEST(Tools, PathArgumentsAreAbsolute) {
  Scope scope;
  TempDir dir;
  scope.chdir(dir.path());
  // FFmpeg would take a leading dash for an option and "concat:" for a protocol. Prefixing the
  // current folder makes both plain file paths.
  EXPECT_EQ(kb::tool_path_argument("-x.mp4"), dir / "-x.mp4");
  EXPECT_EQ(kb::tool_path_argument("concat:a.mp4"), dir / "concat:a.mp4");
  EXPECT_EQ(kb::tool_path_argument("/abs/a.mp4"), "/abs/a.mp4");
}

}  // namespace
