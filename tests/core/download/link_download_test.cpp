/*
 * Checks downloading a link through yt-dlp, from recognising the link to reporting the outcome.
 * Most runs go through `run_fake`, which writes a shell script in place of yt-dlp and records the
 * result and the progress values; the scripts print the marked title, progress and file lines that
 * the downloader reads. Link recognition, argument building and failure wording are checked
 * directly from tables. Other tests cover cancelling, leftover folders and process cleanup, and
 * the last one runs the installed yt-dlp against a server on this machine.
 */
#include "core/download/link_download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/fake_http.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kb::CoreError;
using kb::SigninBrowser;
using kb::test::TempDir;

struct Run {
  kb::CoreResult<kb::DownloadedVideo> result;
  std::vector<double> progress;
};

// The link is passed with spaces around it on purpose, so every run also depends on trimming.
// Output goes to "out" in the temporary folder, next to the script, and a null `cancel` means the
// run can't be stopped.
Run run_fake(const TempDir& dir, const std::string& script_body, std::optional<SigninBrowser> browser = std::nullopt,
             const std::stop_token* cancel = nullptr) {
  fs::path script = dir / "yt-dlp";
  kb::test::write_script(script, script_body);
  // A default-constructed stop token has no source behind it, so a stop is never requested on it.
  static const std::stop_token never;
  // The result starts as an error only because it needs some value before the call: the progress
  // callback already writes into the same `run` while the download is going on.
  Run run{std::unexpected(CoreError::cancelled()), {}};
  run.result = kb::download_link({script, std::nullopt, std::nullopt}, " https://example.com/v.mp4 ", dir / "out",
                                 {.browser = browser,
                                  .progress = [&](double f) { run.progress.push_back(f); },
                                  .cancel = cancel ? *cancel : never});
  return run;
}

TEST(LinkDownload, WhatCountsAsALink) {
  struct Case {
    const char* text;
    bool link;
  };
  // Spaces around the link are trimmed, but whitespace inside it, including a tab or a no-break
  // space, rules it out. The scheme has to be lowercase http or https, and the trimmed text needs
  // more than 10 bytes.
  for (const Case& c : {Case{"https://example.com/watch", true}, Case{"  http://a.bc/d  ", true},
                        Case{"http://a.bc", true},  // 11 bytes
                        Case{"http://a.b", false},  // 10 bytes
                        Case{"https://exa mple.com", false}, Case{"https://example.com/\u00a0x", false},
                        Case{"https://example.com/\tx", false}, Case{"example.com/watch?v=1", false},
                        Case{"ftp://example.com/x", false}, Case{"HTTPS://EXAMPLE.COM/", false}, Case{"", false}})
    EXPECT_EQ(kb::is_http_url(c.text), c.link) << c.text;
}

TEST(LinkDownload, ArgumentsInOrderWithTheOptionalOnesOnlyWhenGiven) {
  // ffmpeg is given as a file, but its folder is what gets passed on. The three optional pairs
  // come after the fixed arguments and before `--`, which ends the options so that the link can't
  // be taken for one.
  kb::DownloadTools all{"/t/yt-dlp", fs::path("/usr/bin/ffmpeg"), fs::path("/t/deno")};
  auto args = kb::ytdlp_arguments(all, "  https://e.com/x  ", SigninBrowser::whale);
  std::vector<std::string> expected{"--ignore-config",
                                    "--no-playlist",
                                    "--newline",
                                    "--no-colors",
                                    "--progress",
                                    "--restrict-filenames",
                                    "--no-mtime",
                                    "-f",
                                    "bv*[height<=1080][vcodec^=avc1]+ba/bv*[height<=1080]+ba/b[height<=1080]/b",
                                    "--merge-output-format",
                                    "mp4",
                                    "--progress-template",
                                    "download:[progress] %(progress._percent_str)s",
                                    "--print",
                                    "before_dl:[title] %(title)s",
                                    "--print",
                                    "after_move:[file] %(filepath)s",
                                    "-o",
                                    "%(extractor_key)s-%(id)s.%(ext)s",
                                    "--ffmpeg-location",
                                    "/usr/bin",
                                    "--js-runtimes",
                                    "deno:/t/deno",
                                    "--cookies-from-browser",
                                    "whale",
                                    "--",
                                    "https://e.com/x"};
  EXPECT_EQ(args, expected);
  EXPECT_EQ(args.size(), 27u);

  // An ffmpeg path of "/" gives no location argument, the same as having none. That leaves 19
  // fixed arguments, the `--` and the link, 21 in all; the three optional pairs bring it to the 27
  // above.
  auto bare = kb::ytdlp_arguments({"/t/yt-dlp", fs::path("/"), std::nullopt}, "https://e.com/x", std::nullopt);
  ASSERT_EQ(bare.size(), 21u);
  EXPECT_EQ(bare[19], "--");
  EXPECT_EQ(bare[20], "https://e.com/x");
}

TEST(LinkDownload, ProgressOfMergedStreamsNeverGoesBackAndTheFileIsTheAnswer) {
  TempDir dir;
  // The script checks its own surroundings first: exit 9 means it wasn't started in a folder
  // directly inside the output folder, exit 8 that the last argument isn't the trimmed link. It
  // then prints two titles, of which the later counts, progress for three streams with an
  // unreadable "N/A" between them, one line ending in CR LF, an unrelated line, and a file path
  // with a trailing space.
  auto run =
      run_fake(dir, "[ \"$(dirname \"$(pwd)\")\" = \"" + (dir / "out").string() +
                        "\" ] || exit 9\n"
                        "for a in \"$@\"; do last=\"$a\"; done\n"
                        "[ \"$last\" = https://example.com/v.mp4 ] || exit 8\n"
                        "echo '[title]  First  '\necho '[title] Talk \xff'\n"
                        "printf '[progress]  45.0%%\\n[progress] 100%%\\n[progress]   N/A%%\\n[progress] 2.0%%\\r\\n'\n"
                        "printf '[progress] 100%%\\n[progress] 1.0%%\\n[progress] 50%%\\n'\n"
                        "echo 'something else'\n: > video.mp4\necho \"[file] $(pwd)/video.mp4 \"\n");
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(run.result->path, dir / "out" / "video.mp4");
  // yt-dlp ran in a folder of its own inside the output folder; the file was moved out of it
  // and the folder is gone.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir / "out")) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{dir / "out" / "video.mp4"});
  EXPECT_EQ(run.result->title, "Talk \ufffd");  // a line that is not UTF-8 is decoded, not the end
  // The first stream fills 0 to 0.85, so 45% gives 0.3825. A percentage that falls, here from 100
  // to 2, marks the next stream, which fills 0.85 to 0.99: 2% gives 0.8528. The third stream's 1%
  // and 50% would go back, so 0.99 is repeated. "N/A" reports nothing, and 1.0 comes once the run
  // has succeeded.
  std::vector<double> expected{0.45 * 0.85, 0.85, 0.85 + 0.02 * 0.14, 0.85 + 1.0 * 0.14, 0.99, 0.99, 1.0};
  ASSERT_EQ(run.progress.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(run.progress[i], expected[i]) << i;
  // These repeat two of the values as plain numbers, independent of the formula used in the list
  // above.
  EXPECT_NEAR(run.progress[0], 0.3825, 1e-12);
  EXPECT_NEAR(run.progress[2], 0.8528, 1e-12);
}

TEST(LinkDownload, EndsOfARun) {
  TempDir dir;
  struct Case {
    std::string script;
    std::optional<SigninBrowser> browser;
    CoreError::Kind kind;
    std::string display;
  };
  // Exit code 0 isn't enough: a file has to be named and has to exist. Errors of kind Download
  // display with the prefix "download failed: ", while those of kind Message show their sentence
  // alone. The last script kills itself, so it ends by a signal with nothing on stderr.
  std::vector<Case> cases{
      {"exit 0\n", std::nullopt, CoreError::Kind::Download,
       "download failed: the download finished but no video file was produced"},
      {"echo '[file] /nonexistent/x.mp4'\n", std::nullopt, CoreError::Kind::Download,
       "download failed: the download finished but no video file was produced"},
      {"echo 'ERROR: [youtube] abc: Private video. Sign in if you have access' >&2\nexit 1\n", std::nullopt,
       CoreError::Kind::Message,
       "This video is private. If it's yours, download it from YouTube Studio and drop the file here."},
      {"echo 'ERROR: [generic] x: Unsupported URL: https://example.com/v.mp4' >&2\nexit 1\n", std::nullopt,
       CoreError::Kind::Download,
       "download failed: This link isn't supported. Try a YouTube link or a direct video link."},
      // Debian's yt-dlp knows no "whale" and says so on its usage line.
      {"echo 'Usage: yt-dlp [OPTIONS] URL' >&2\n"
       "echo 'yt-dlp: error: unsupported browser specified for cookies: \"whale\". Supported browsers are: brave' >&2\n"
       "exit 2\n",
       SigninBrowser::whale, CoreError::Kind::Download,
       "download failed: This copy of yt-dlp can't read Naver Whale's sign-in. Pick another browser in Settings."},
      {"kill -9 $$\n", std::nullopt, CoreError::Kind::Download,
       "download failed: The download stopped and gave no reason. Try again, or try another link."},
  };
  for (const auto& c : cases) {
    auto run = run_fake(dir, c.script, c.browser);
    ASSERT_FALSE(run.result) << c.script;
    EXPECT_EQ(run.result.error().kind, c.kind) << c.script;
    EXPECT_EQ(run.result.error().display(), c.display) << c.script;
  }
  // The link is checked before anything touches the disk, so the output folder isn't created and
  // the missing program goes unnoticed.
  auto refused = kb::download_link({dir / "never-run"}, "example.com/x.mp4", dir / "out2", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid argument: that doesn't look like a link");
  EXPECT_FALSE(fs::exists(dir / "out2"));
  // With a proper link the same missing program is an Io error, not a failed download.
  auto missing = kb::download_link({dir / "never-run"}, "https://e.com/x", dir / "out2", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CoreError::Kind::Io);
}

// Running (a zombie waiting for its new parent to reap it has ended), given a moment to die.
bool alive(const fs::path& pid_file) {
  std::string pid = kb::test::read_file(pid_file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // Up to 50 looks 20 ms apart give the process about a second to disappear.
  for (int i = 0; i < 50; ++i) {
    std::string stat = fs::exists("/proc/" + pid + "/stat") ? kb::test::read_file("/proc/" + pid + "/stat") : "";
    // The stat line reads "pid (name) state ...". The name may itself contain spaces or brackets,
    // so the state letter is found from the last closing bracket, two characters further on. "Z"
    // is a zombie.
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(LinkDownload, ASilentYtdlpIsCancelledWithItsChildren) {
  TempDir dir;
  std::stop_source stop;
  std::stop_token cancel = stop.get_token();
  // The wait of 400 ms lets the script start its child and write both pid files before the stop
  // comes.
  std::thread setter([&] {
    std::this_thread::sleep_for(400ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  // Prints one progress line, then waits in a child that prints nothing.
  auto run = run_fake(dir,
                      "echo '[progress] 10%'\nsleep 30 &\necho $! > " + (dir / "child.pid").string() + "\necho $$ > " +
                          (dir / "self.pid").string() + "\nwait\n",
                      std::nullopt, &cancel);
  // The thread has to be joined before the first ASSERT: that returns from the test on failure,
  // and destroying a thread that is still joinable ends the whole program.
  setter.join();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().display(), "render cancelled");
  // The child sleeps for 30 s, so finishing within 5 s shows that the run was cut short and not
  // waited out, even though the script had gone silent.
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(alive(dir / "self.pid"));
  EXPECT_FALSE(alive(dir / "child.pid"));
  // The run's own working folder inside the output folder is removed on cancelling too.
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// A run killed with the app leaves its folder behind: the next download in that output folder
// removes it when its process is gone, and leaves a live one's folder and any link alone.
TEST(LinkDownload, FoldersOfKilledRunsAreRemoved) {
  TempDir dir;
  // Gets a process id that is known to have ended. The child leaves through `_exit`, which skips
  // the exit handlers and buffered output copied from the test program, and it has to be waited
  // for, since an unreaped child still holds its id.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const fs::path out = dir / "out";
  const std::string dead = "." + std::to_string(gone) + "-3.download";  // as earlier versions named it
  const std::string dead_now = "." + std::to_string(gone) + ".download-x1Y2z3";
  // This test's own process id stands for a run that is still going, so this folder has to
  // survive.
  const std::string live = "." + std::to_string(::getpid()) + "-999.download";
  // The name carries the ended process id and would qualify for removal; only its being a link
  // protects it and the folder it points to.
  const std::string linked = "." + std::to_string(gone) + "-4.download";
  fs::create_directories(out / dead);
  kb::test::write_file(out / dead / "Generic-v.mp4.part", "half");
  fs::create_directories(out / dead_now);
  fs::create_directories(out / live);
  fs::create_directories(dir / "outside");
  kb::test::write_file(dir / "outside" / "keep", "keep me");
  fs::create_symlink(dir / "outside", out / linked);

  auto run = run_fake(dir, ": > v.mp4\necho \"[file] $(pwd)/v.mp4\"\n");
  ASSERT_TRUE(run.result) << run.result.error().display();
  // `symlink_status` looks at the entry itself, where a plain `exists` would follow a link to its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / dead)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / dead_now)));
  EXPECT_TRUE(fs::is_directory(out / live));
  EXPECT_TRUE(fs::is_symlink(out / linked));
  EXPECT_EQ(kb::test::read_file(dir / "outside" / "keep"), "keep me");
}

// Calls `download_link` directly because the callback has to request the stop itself, which the
// one in `run_fake` doesn't do. By the time 1.0 is reported the file is in place, so the late stop
// must not turn a finished download into a cancelled one.
TEST(LinkDownload, ACancelAfterTheLastLineChangesNothing) {
  TempDir dir;
  std::stop_source stop;
  std::stop_token cancel = stop.get_token();
  fs::path script = dir / "yt-dlp";
  kb::test::write_script(script, ": > v.mp4\necho \"[file] $(pwd)/v.mp4\"\n");
  auto run = kb::download_link({script}, "https://example.com/v.mp4", dir / "out",
                               {.progress =
                                    [&](double f) {
                                      // Set as the last value is reported: the output has already ended.
                                      if (f == 1.0) stop.request_stop();
                                    },
                                .cancel = cancel});
  EXPECT_TRUE(run) << run.error().display();
}

TEST(LinkDownload, FailureDetailAndSentences) {
  struct Case {
    std::string stderr_text;
    std::optional<SigninBrowser> browser;
    CoreError::Kind kind;
    std::string sentence;
  };
  const std::string no_profile = "ERROR: could not find firefox cookies database in /home/u\n";
  const std::string silent = "The download stopped and gave no reason. Try again, or try another link.";
  // The same stderr can lead to different answers depending on the browser. "Private video" with a
  // sign-in in use means that the sign-in was refused, and a failed decryption gets the keyring
  // hint for Brave and Safari but stays as it is for Firefox. Unrecognised errors lose their "[x]
  // y: " prefix and the advice after the first sentence. Without an error line the last three
  // non-empty lines are kept, so "one" is dropped.
  std::vector<Case> cases{
      {"WARNING: x\nERROR: [youtube] abc: Private video. Sign in\n", SigninBrowser::firefox, CoreError::Kind::Download,
       "YouTube still refused this video with your Firefox sign-in. Open YouTube in Firefox and make sure you're "
       "signed in with an account that can watch it, then try again."},
      {no_profile, SigninBrowser::firefox, CoreError::Kind::Download,
       "No Firefox profile was found. Sign in to YouTube in Firefox, or pick another browser in Settings."},
      {"ERROR: Operation not permitted: Cookies.binarycookies\n", SigninBrowser::safari, CoreError::Kind::Download,
       "Reading Safari's sign-in needs Full Disk Access. Open System Settings > Privacy & Security > Full Disk Access, "
       "turn on Kettlebrim, then try again. Or pick another browser in Settings."},
      {"ERROR: Permission denied\n", SigninBrowser::chrome, CoreError::Kind::Download, "Permission denied"},
      {"ERROR: Could not copy Chrome cookie database. See x\n", SigninBrowser::chrome, CoreError::Kind::Download,
       "Quit Google Chrome completely and try again. It locks its sign-in data while it's open."},
      {"ERROR: failed to decrypt cookie\n", SigninBrowser::brave, CoreError::Kind::Download,
       "Couldn't read Brave's sign-in. Your keyring may ask to unlock \"Brave Safe Storage\". Allow it."},
      {"ERROR: failed to decrypt cookie\n", SigninBrowser::firefox, CoreError::Kind::Download,
       "failed to decrypt cookie"},
      {"ERROR: failed to decrypt with keychain key\n", SigninBrowser::safari, CoreError::Kind::Download,
       "Couldn't read Safari's sign-in. Your keyring may ask to unlock \"Safari Safe Storage\". Allow it."},
      {"ERROR: [youtube] x: Sign in to confirm you're not a bot\n", std::nullopt, CoreError::Kind::Message,
       "YouTube is asking to confirm you're not a bot. Wait a few minutes and try again."},
      {"ERROR: [youtube] x: Sign in to confirm your age\n", std::nullopt, CoreError::Kind::Message,
       "This video is age-restricted. YouTube only shows it to signed-in viewers."},
      {"ERROR: [youtube] x: Join this channel to get access\n", std::nullopt, CoreError::Kind::Message,
       "This video is for channel members only, so it can't be imported."},
      {"ERROR: [youtube] x: Premieres in 3 hours\n", std::nullopt, CoreError::Kind::Download,
       "This video hasn't been released yet. Try again once it's live."},
      {"ERROR: [youtube] x: This video is not available in your country\n", std::nullopt, CoreError::Kind::Download,
       "This video isn't available in your country."},
      {"ERROR: [youtube] x: Please sign in\n", std::nullopt, CoreError::Kind::Message,
       "YouTube requires signing in to watch this video."},
      {"ERROR: Unable to download webpage: <urlopen error timed out>\n", std::nullopt, CoreError::Kind::Download,
       "Couldn't reach the site. Check your internet connection and try again."},
      {"ERROR: [x] y: Requested format is not available.  Use --list-formats for a list\n", std::nullopt,
       CoreError::Kind::Download, "Requested format is not available."},
      {"ERROR: [x] y: \n", std::nullopt, CoreError::Kind::Download, silent},
      {"", std::nullopt, CoreError::Kind::Download, silent},
      {"\n  \n", SigninBrowser::firefox, CoreError::Kind::Download, silent},
      // The last error line wins; a line merely containing "ERROR: " does not count.
      {"ERROR: first problem\nERROR: second problem\nnote ERROR: third\n", std::nullopt, CoreError::Kind::Download,
       "second problem"},
      {"one\ntwo\r\nthree\nfour\n", std::nullopt, CoreError::Kind::Download, "two\nthree\nfour"},
  };
  for (const auto& c : cases) {
    auto error = kb::describe_ytdlp_failure(c.stderr_text, c.browser);
    EXPECT_EQ(error.kind, c.kind) << c.stderr_text;
    // Compares the bare text, so the "download failed: " prefix seen in `display()` doesn't appear
    // in the table.
    EXPECT_EQ(error.text, c.sentence) << c.stderr_text;
  }
}

TEST(LinkDownload, RealYtdlpDownloadsALoopbackFile) {
  if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "no /usr/bin/yt-dlp";
  TempDir dir;
  kb::test::make_video(dir / "talk.mp4");
  kb::test::FakeServer server;
  // The server hands out the temporary folder itself, so the video made above is reachable as
  // /talk.mp4.
  server.server.set_mount_point("/", dir.path().string());
  server.start();
  std::vector<double> progress;
  auto got = kb::download_link({"/usr/bin/yt-dlp", kb::test::real_ffmpeg_dir() / "ffmpeg"}, server.url("/talk.mp4"),
                               dir / "out", {.progress = [&](double f) { progress.push_back(f); }});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->path.is_absolute());
  EXPECT_EQ(got->path.parent_path(), dir / "out");
  // The bytes have to match the source, which shows that a single ready-made file isn't re-encoded
  // on the way. Its title comes from the file name.
  EXPECT_EQ(kb::test::read_file(got->path), kb::test::read_file(dir / "talk.mp4"));
  EXPECT_EQ(got->title, "talk");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  // Debian's copy predates the script-runtime option: it must not be passed to it.
  EXPECT_EQ(kb::ytdlp_lists_option("/usr/bin/yt-dlp", "--js-runtimes", {.time_limit = 15s}), false);
  EXPECT_EQ(kb::ytdlp_lists_option("/usr/bin/yt-dlp", "--no-playlist", {.time_limit = 15s}), true);
}

}  // namespace
