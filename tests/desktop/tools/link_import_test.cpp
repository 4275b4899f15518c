/*
 * Runs link imports end to end, either as a separate program started for the test or in-process
 * through the dispatcher. A shell script stands in for yt-dlp in many cases, the others wrap the
 * installed one, and loopback servers supply the tools and the video. Each case works in its own
 * temporary folder: tools or a release site are set up first, then the import runs, then the
 * answer is compared with what was left on disk. Request counts, logged script runs and recorded
 * events show what an import did not do, such as downloading twice. Cases that cancel or kill an
 * import also look for leftover processes or work folders.
 */
#include "desktop/tools/link_import.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/media/tools.hpp"
#include "core/util/clock.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/tools/release_site.hpp"
#include "support/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kb::json::Json;
using kb::test::ReleaseSite;
using kb::test::TempDir;

// Turns the callback style of dispatch into a blocking call: the callback fills the promise and
// get() waits for it without a time limit. The callback holds `answered` by reference, so the
// function must not return before the answer has come.
kb::Answer call(kb::App& app, const std::string& command, Json args) {
  std::promise<kb::Answer> answered;
  auto future = answered.get_future();
  kb::dispatch(app, kb::Call{command, std::move(args)}, [&](kb::Answer a) { answered.set_value(std::move(a)); });
  return future.get();
}

// The job name is fixed, so a test that cancels names "i1" too.
Json import_args(const std::string& url) { return Json{{"job", "i1"}, {"url", url}}; }

// The kb-call output lines as JSON.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    // A last line without a newline is kept and empty lines are skipped: for "{}\n\n{}" the ends
    // found are 2, 3 and 6, and the second adds nothing because it equals `start`.
    auto nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    if (nl > start) lines.push_back(Json::parse(out.substr(start, nl - start)));
    start = nl + 1;
  }
  return lines;
}

// Processes still running whose command line mentions `text`.
int processes_mentioning(const std::string& text) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process can end while the folder is being listed; the error_code form reports that as
    // absent instead of throwing.
    if (!fs::exists(entry.path() / "cmdline", ec)) continue;
    std::string cmdline = kb::test::read_file(entry.path() / "cmdline");
    std::string stat = kb::test::read_file(entry.path() / "stat");
    // The command name in stat stands in parentheses and may itself hold spaces or a ")", so the
    // last one is taken. In "42 (sh) Z 1" it is at 6 and the state letter at 8.
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && stat.substr(close + 2, 1) == "Z";
    // A zombie has already ended and is only waiting to be reaped, so it does not count as
    // running. The arguments in cmdline are separated by null bytes, so `text` has to lie within
    // one argument.
    if (!zombie && cmdline.find(text) != std::string::npos) ++found;
  }
  return found;
}

// A data folder whose tools are installed and fresh, with `ytdlp_body` as yt-dlp.
void install_fresh_tools(const fs::path& data, const std::string& ytdlp_body) {
  fs::path tools = data / "tools";
  fs::create_directories(tools);
  kb::test::write_script(tools / "yt-dlp", ytdlp_body);
  kb::test::write_script(tools / "deno", "exit 0\n");
  // Both install times are the current time, which is what makes the tools fresh: tests using this
  // helper set up no release site.
  kb::ToolState state{kb::Installed{"2025.06.30", static_cast<std::int64_t>(kb::unix_now())},
                      kb::Installed{"v2.4.0", static_cast<std::int64_t>(kb::unix_now())}};
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(kb::write_tool_state(tools / "tools.json", state));
}

// Serves a one-second video made on the spot and counts how often it is asked for, so a test can
// prove that a download did or did not happen.
struct Media {
  TempDir dir;
  kb::test::FakeServer server;
  // Atomic because the handler raises it on a server thread while the test reads it on its own.
  std::atomic<int> requests{0};
  explicit Media(bool throttled = false) {
    kb::test::make_video(dir / "talk.mp4", {.seconds = 1.0});
    std::string body = kb::test::read_file(dir / "talk.mp4");
    server.server.Get("/talk.mp4", [this, body, throttled](const httplib::Request&, httplib::Response& res) {
      ++requests;
      if (!throttled) return res.set_content(body, "video/mp4");
      // The provider runs after the handler has returned, so it keeps its own copy of the body. It
      // sends at most 256 bytes every 100 ms: a body of 600 bytes would go out as 256, 256 and 88.
      res.set_content_provider(body.size(), "video/mp4", [body](size_t offset, size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(100ms);
        return sink.write(body.data() + offset, std::min<size_t>(256, body.size() - offset));
      });
    });
    server.start();
  }
};

// exec replaces the shell, so a signal sent to the started process reaches yt-dlp itself and not a
// shell in front of it.
const std::string kYtdlpWrapper = "#!/bin/sh\nexec /usr/bin/yt-dlp \"$@\"\n";

// Two runs share one home folder: the first has to install, download and write the index, the
// second has to answer from what the first left.
TEST(LinkImport, FirstImportInstallsToolsDownloadsAndIsRememberedThroughKbCall) {
  if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "no /usr/bin/yt-dlp";
  TempDir home;
  ReleaseSite site;
  site.publish_ytdlp(kYtdlpWrapper);
  site.publish_deno(kb::test::make_zip(home.path(), {{"deno", "#!/bin/sh\nexit 0\n"}}));
  Media media;
  std::string link = media.server.url("/talk.mp4");
  std::map<std::string, std::optional<std::string>> env{{"KETTLEBRIM_RELEASE_SITE_ORIGIN", site.server.base()}};
  // The spaces around the link are deliberate: the index key and the folder name are later
  // compared with the bare link.
  std::string args = import_args(" " + link + " ").dump();

  auto run = kb::test::kb_call(home.path(), {"import_url", args}, env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto lines = lines_of(run.out);
  ASSERT_FALSE(lines.empty());
  // The answer is the last line of output; the lines before it are progress events.
  Json answer = lines.back()["ok"];
  fs::path data = kb::test::data_dir_for_home(home.path());
  fs::path tools = data / "tools";
  struct stat st {};
  ASSERT_EQ(::stat((tools / "yt-dlp").c_str(), &st), 0);
  // The mask drops the file type but keeps the special bits, so this also shows that no setuid,
  // setgid or sticky bit is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_regular_file(tools / "deno"));
  auto state = kb::read_tool_state(tools / "tools.json");
  ASSERT_TRUE(state.ytdlp && state.deno);
  EXPECT_EQ(state.ytdlp->version, "2025.06.30");
  EXPECT_EQ(state.deno->version, "v2.4.0");

  // tools events up to 0.45 and 1.0, then tools 1.0, then download events ending at 1.0.
  std::vector<std::pair<std::string, double>> events;
  // Stops before the last line, which is the answer. Writing `i + 1 < size` also avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["event"], "pipeline://progress");
    EXPECT_EQ(lines[i]["payload"]["job"], "i1");
    events.emplace_back(lines[i]["payload"]["stage"], lines[i]["payload"]["progress"].get<double>());
  }
  auto first_download = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "download"; });
  ASSERT_NE(first_download, events.end());
  // At least three tools events must come first, which also makes the two steps back from
  // `first_download` below valid.
  ASSERT_GE(first_download - events.begin(), 3);
  EXPECT_EQ(*(first_download - 1), std::make_pair(std::string("tools"), 1.0));
  EXPECT_EQ(*(first_download - 2), std::make_pair(std::string("tools"), 1.0));
  // The search ends at `first_download`, so getting that position back would mean 0.45 was not
  // reported before the download began.
  EXPECT_NE(std::find(events.begin(), first_download, std::make_pair(std::string("tools"), 0.45)), first_download);
  // Once the download has begun, no tools event may follow.
  for (auto it = first_download; it != events.end(); ++it) EXPECT_EQ(it->first, "download");
  EXPECT_EQ(events.back().second, 1.0);

  fs::path path = answer["path"].get<std::string>();
  EXPECT_EQ(answer["title"], "talk");
  EXPECT_EQ(path.parent_path(), data / "downloads" / kb::link_folder_name(link));
  EXPECT_EQ(path.parent_path().filename().string().size(), 16u);
  // The imported file must match the served one byte for byte, so a cut-off or converted download
  // fails here.
  EXPECT_EQ(kb::test::read_file(path), kb::test::read_file(media.dir / "talk.mp4"));
  auto index = kb::read_download_index(data / "downloads" / "index.json");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.begin()->first, link);
  EXPECT_EQ(index.begin()->second.path, path.string());

  // Both counters are taken before the second run and must not move: neither the release site nor
  // the media server may be asked again.
  std::size_t site_requests = site.total();
  int media_requests = media.requests;
  auto again = kb::test::kb_call(home.path(), {"import_url", args}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  auto again_lines = lines_of(again.out);
  // A single line means the answer came without any progress event.
  ASSERT_EQ(again_lines.size(), 1u) << again.out;
  EXPECT_EQ(again_lines[0]["ok"], answer);
  EXPECT_EQ(site.total(), site_requests);
  EXPECT_EQ(media.requests, media_requests);
}

// The two blocks cancel at different stages, each with its own home folder so that neither sees
// the other's tools.
TEST(LinkImport, CancelsEndAtOnceAndLeaveNothingRunning) {
  if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "no /usr/bin/yt-dlp";
  // During the tools step: nothing is installed and the file is never asked for.
  {
    TempDir home;
    ReleaseSite site;
    // About 25 s to send: long past the cancel, however late a loaded machine starts the job.
    site.publish_ytdlp(kYtdlpWrapper + std::string(32768, '#'));
    // The entry must equal the request path exactly, so it is built from the same base and asset
    // name as the published file. At 64 bytes every 50 ms, the 32768 padding bytes alone take 512
    // pieces, or 25.6 s. The padding is one long shell comment, so the script stays valid.
    site.throttled.push_back(site.ytdlp_base() + "/" + std::string(kb::ytdlp_tool_spec().asset));
    Media media;
    // `--then` sends a second command to the same process after the given milliseconds, so the
    // cancel finds the job still registered there.
    auto run = kb::test::kb_call(home.path(),
                                 {"import_url", import_args(media.server.url("/talk.mp4")).dump(), "--then", "1500",
                                  "cancel_job", R"({"job":"i1"})"},
                                 {{"KETTLEBRIM_RELEASE_SITE_ORIGIN", site.server.base()}});
    auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_EQ(lines.back()["error"], "render cancelled") << run.out;
    fs::path tools = kb::test::data_dir_for_home(home.path()) / "tools";
    EXPECT_FALSE(fs::exists(tools / "yt-dlp"));
    EXPECT_FALSE(fs::exists(tools / "deno"));
    // No request for the video shows that the cancel took effect before the download step.
    EXPECT_EQ(media.requests, 0);
  }
  // During a slow download: answered within 2 s of the cancel, with no yt-dlp left.
  {
    TempDir home;
    install_fresh_tools(kb::test::data_dir_for_home(home.path()), kYtdlpWrapper);
    Media media(true);
    std::string link = media.server.url("/talk.mp4");
    // Taken before the program starts, so the measured time includes the 4000 ms wait before the
    // cancel.
    auto started = std::chrono::steady_clock::now();
    // Late enough for yt-dlp (about a second to start here, after its one-off option check) to be
    // in the middle of the file.
    auto run = kb::test::kb_call(
        home.path(), {"import_url", import_args(link).dump(), "--then", "4000", "cancel_job", R"({"job":"i1"})"});
    auto took = std::chrono::steady_clock::now() - started;
    auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_EQ(lines.back()["error"], "render cancelled") << run.out;
    // The wait is part of the time, which leaves 5000 ms for starting up, cancelling and exiting.
    // The slowed file would otherwise keep the download going.
    EXPECT_LT(took, 4000ms + 5000ms);
    // The search covers the whole machine, so it looks for the link, which yt-dlp receives as an
    // argument, and not for the program's name.
    EXPECT_EQ(processes_mentioning(link), 0);
  }
}

TEST(LinkImport, RefusedLinksAnswerTheExampleSentenceAndTouchNothing) {
  TempDir dir;
  kb::App app;
  app.data_dir_override = dir / "data";
  // The four cases are a scheme other than http, an empty text, a link without a scheme and a
  // space inside the host name.
  for (const char* url : {"ftp://example.com/x", "", "example.com/watch?v=1", "https://exa mple.com/"}) {
    auto answer = call(app, "import_url", import_args(url));
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Paste a full link, e.g. https://www.youtube.com/watch?v=\u2026");
    // The size counts bytes: 56 ASCII characters plus three for the ellipsis in UTF-8.
    EXPECT_EQ(answer.text.size(), 59u);
  }
  // A refused link must be turned away before the download folder is created.
  EXPECT_FALSE(fs::exists(dir / "data" / "downloads"));
}

// A yt-dlp that logs each run, needs a sign-in unless given a browser, and writes "video.mp4".
const std::string kSigninYtdlp =
    "[ \"$1\" = --help ] && exit 0\n"
    "echo run >> \"$CALLS\"\n"
    "for a in \"$@\"; do [ \"$a\" = --cookies-from-browser ] && browser=1; last=\"$a\"; done\n"
    "case \"$last\" in *unsupported*) echo 'ERROR: Unsupported URL: x' >&2; exit 1;; esac\n"
    "if [ -z \"$browser\" ]; then echo \"ERROR: [youtube] abc: Sign in to confirm you're not a bot\" >&2; exit 1; fi\n"
    "echo '[title] Signed'\necho '[progress] 100%'\n: > video.mp4\necho \"[file] $(pwd)/video.mp4\"\n";

// An in-process app with a scripted yt-dlp, recorded events and a log of script runs. `dir` must
// stay declared before `data` and `calls`, because members are initialised in order and both paths
// are built from it.
struct Importer {
  TempDir dir;
  kb::App app;
  kb::RecordingEventSink sink;
  fs::path data = dir / "data";
  fs::path calls = dir / "calls";
  Importer(const std::string& ytdlp) {
    app.data_dir_override = data;
    app.events = &sink;
    // The CALLS line goes in front of the script, so its `echo run >> "$CALLS"` appends to this
    // test's log. The scripts leave on `--help` before that line, so the option check is not
    // counted as a run.
    install_fresh_tools(data, "CALLS=" + calls.string() + "\n" + ytdlp);
  }
  // Replaces the whole settings file, so it must be called before the import it should affect. The
  // name is pasted into the JSON as it is and must not need escaping.
  void choose_browser(const char* browser) {
    kb::test::write_file(*kb::import_settings_path(data), std::string(R"({"signin_browser":")") + browser + "\"}");
  }
  std::size_t runs() const {
    // The log is created by the first run, so a missing file means zero runs.
    if (!fs::exists(calls)) return 0;
    auto text = kb::test::read_file(calls);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  bool registry_empty() { return app.jobs.size() == 0; }
};

// The run count tells the cases apart: one without a browser, two with one, and one again when the
// failure has nothing to do with signing in.
TEST(LinkImport, ASigninRefusalIsRetriedWithTheChosenBrowserOnly) {
  const std::string hint =
      " To import it, turn on \"Use my browser's YouTube sign-in\" in Settings. If it's your video, you can also "
      "download it from YouTube Studio and drop the file here.";
  {
    Importer t(kSigninYtdlp);
    auto answer = call(t.app, "import_url", import_args("https://www.youtube.com/watch?v=abc"));
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "YouTube is asking to confirm you're not a bot. Wait a few minutes and try again." + hint);
    // With no browser chosen there is nothing to retry with, so the refusal is final after one
    // run.
    EXPECT_EQ(t.runs(), 1u);
    EXPECT_TRUE(t.registry_empty());
  }
  {
    Importer t(kSigninYtdlp);
    t.choose_browser("firefox");
    auto answer = call(t.app, "import_url", import_args("https://www.youtube.com/watch?v=abc"));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(Json::parse(answer.text)["title"], "Signed");
    // The first run goes without the browser and is refused; the second passes
    // `--cookies-from-browser` and succeeds. The browser is thus used only after a refusal.
    EXPECT_EQ(t.runs(), 2u);
    EXPECT_TRUE(t.registry_empty());
  }
  {
    Importer t(kSigninYtdlp);
    t.choose_browser("firefox");
    // The script tests for "unsupported" before it looks at the browser option, so a retry would
    // fail in the same way. One run shows that none was made.
    auto answer = call(t.app, "import_url", import_args("https://example.com/unsupported"));
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "This link isn't supported. Try a YouTube link or a direct video link.");
    EXPECT_EQ(t.runs(), 1u);
    EXPECT_TRUE(t.registry_empty());
  }
}

// yt-dlp that fails without a word still gives the page a sentence.
TEST(LinkImport, AYtdlpFailingSilentlyIsStillExplained) {
  // The script exits with 1 and writes nothing to either stream, leaving only the exit status to
  // go by.
  Importer t("[ \"$1\" = --help ] && exit 0\necho run >> \"$CALLS\"\nexit 1\n");
  auto answer = call(t.app, "import_url", import_args("https://example.com/talk.mp4"));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "The download stopped and gave no reason. Try again, or try another link.");
  EXPECT_EQ(t.runs(), 1u);
}

// yt-dlp's own words for a full disk become the sentence the other writers use.
TEST(LinkImport, AFullDiskIsSaidInWords) {
  Importer t(
      "[ \"$1\" = --help ] && exit 0\necho 'ERROR: unable to write data: [Errno 28] No space left on device' >&2\n"
      "exit 1\n");
  auto answer = call(t.app, "import_url", import_args("https://example.com/talk.mp4"));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "There isn't enough free space to download this video. Free up some space and try again.");
}

TEST(LinkImport, TheIndexKeepsEveryLinkInItsOwnFolder) {
  Importer t(kSigninYtdlp);
  // The script needs a browser to succeed, so each successful import here takes a refused run and
  // a retry.
  t.choose_browser("chrome");
  fs::path index_file = t.data / "downloads" / "index.json";
  fs::create_directories(index_file.parent_path());
  kb::test::write_file(index_file, R"({"https://old.example/x":{"path":"/nowhere"}})");  // no title: not an index

  // Two links ending in the same file name: the second must not answer the first's video.
  const std::string a = "https://a.example/video.mp4", b = "https://b.example/video.mp4";
  auto first = call(t.app, "import_url", import_args(a));
  ASSERT_TRUE(first.ok) << first.text;
  // One entry, not two: the unreadable content was replaced and not merged with the new link.
  EXPECT_EQ(kb::read_download_index(index_file).size(), 1u);
  // The spaces and the newline must be gone from the key, since `b` itself is looked up in the
  // index below.
  auto second = call(t.app, "import_url", import_args("  " + b + "\n"));
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_NE(Json::parse(first.text)["path"], Json::parse(second.text)["path"]);
  auto index = kb::read_download_index(index_file);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_TRUE(index.count(a) && index.count(b));
  std::string text = kb::test::read_file(index_file);
  // Pins the layout of the file as well as its content: two-space indentation, with "path" as the
  // first field of an entry.
  EXPECT_NE(text.find("{\n  \"" + a + "\": {\n    \"path\": "), std::string::npos) << text;

  // Known and present: answered from the index, without a run or an event.
  std::size_t runs = t.runs(), events = t.sink.events().size();
  auto known = call(t.app, "import_url", import_args(a));
  EXPECT_EQ(known.text, first.text);
  EXPECT_EQ(t.runs(), runs);
  EXPECT_EQ(t.sink.events().size(), events);
  // Known but gone: downloaded again.
  fs::remove(Json::parse(first.text)["path"].get<std::string>());
  // The index still lists the link, but its file has just been removed, so the entry alone must
  // not be enough for an answer.
  ASSERT_TRUE(call(t.app, "import_url", import_args(a)).ok);
  EXPECT_GT(t.runs(), runs);

  // An index that cannot be written fails the import (a folder stands where it would be
  // renamed to); the video stays.
  fs::remove(index_file);
  fs::create_directory(index_file);
  const std::string c = "https://c.example/video.mp4";
  auto failed = call(t.app, "import_url", import_args(c));
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.text.find("(os error"), std::string::npos) << failed.text;
  // The failure comes after the download, so the finished video must already be in its folder and
  // stay there.
  EXPECT_TRUE(fs::exists(t.data / "downloads" / kb::link_folder_name(c) / "video.mp4"));
  EXPECT_EQ(kb::read_download_index(index_file).count(c), 0u);
}

// The job must be listed while yt-dlp runs and gone once the answer is in, also when it ends by a
// cancel.
TEST(LinkImport, TheJobIsRegisteredOnlyWhileItRuns) {
  // Silent until cancelled: the cancel reaches it between lines.
  Importer t("[ \"$1\" = --help ] && exit 0\necho run >> \"$CALLS\"\nsleep 30\n");
  std::promise<kb::Answer> answered;
  // Dispatched directly, because the `call` helper would block until the job ended and the cancel
  // could never be sent.
  kb::dispatch(t.app, kb::Call{"import_url", import_args("https://example.com/slow.mp4")},
               [&](kb::Answer a) { answered.set_value(std::move(a)); });
  auto future = answered.get_future();
  // Waits up to 5 s (500 times 10 ms) for the first logged run, so that the cancel arrives while
  // the script is sleeping and not before it has started.
  for (int i = 0; i < 500 && t.runs() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(t.runs(), 1u);
  EXPECT_FALSE(t.registry_empty());
  auto cancelled = call(t.app, "cancel_job", Json{{"job", "i1"}});
  ASSERT_TRUE(cancelled.ok) << cancelled.text;
  // The script sleeps for 30 s, so an answer within 2 s can only come from the cancel.
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  auto answer = future.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "render cancelled");
  // Checked right after the answer arrives, so the job has to leave the registry before its answer
  // is given out.
  EXPECT_TRUE(t.registry_empty());
  EXPECT_FALSE(fs::exists(t.data / "downloads" / "index.json"));
}

}  // namespace

namespace {

// The work folders of yt-dlp runs in `folder` (".<pid>.download-XXXXXX").
std::vector<std::string> work_folders(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code form a folder that does not exist gives an empty loop, and so an empty
  // list, instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Both parts are needed: ".42.download-ab12cd" counts, while a finished "talk.mp4" in the same
    // folder does not.
    if (name.starts_with('.') && name.find(".download") != std::string::npos) out.push_back(name);
  }
  return out;
}

// An import killed with SIGKILL leaves its work folder with yt-dlp's partial file; the next
// import of another link removes it, as a process that is gone never comes back for it.
TEST(LinkImport, TheNextImportOfAnyLinkRemovesWhatKilledImportsLeft) {
  TempDir home;
  const fs::path data = kb::test::data_dir_for_home(home.path());
  const fs::path pid_file = home / "ytdlp.pid";
  // The script picks its part by its arguments: the option check passes, a link with "first" hangs
  // after writing a partial file, and other links finish at once. `exec sleep` keeps the process
  // number written by `echo $$`, so that number can be used to stop it. It opens no connection, so
  // nothing has to listen at the links' addresses.
  install_fresh_tools(data,
                      "case \"$*\" in\n"
                      "  *--help*) exit 0 ;;\n"
                      "  *first*) echo $$ > '" +
                          pid_file.string() +
                          "'; printf partial > talk.mp4.part; exec sleep 60 ;;\n"
                          "  *) printf video > other.mp4; echo \"[file] $(pwd)/other.mp4\" ;;\n"
                          "esac\n");
  // Two links, each import killed; the second, of another link, already removes what the first
  // left.
  const std::vector<std::string> killed{"http://127.0.0.1:9/first-1.mp4", "http://127.0.0.1:9/first-2.mp4"};
  for (const auto& link : killed) {
    const std::string args = import_args(link).dump();
    std::vector<std::string> env_text{"HOME=" + home.path().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    // These pointers refer to the strings in `env_text`, which must not grow or go away before the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = KB_CALL_PATH, command = "import_url", json = args;
    char* argv[] = {program.data(), command.data(), json.data(), nullptr};
    // Without this, the second round would find the first round's number and go on before its own
    // script had started.
    fs::remove(pid_file);
    pid_t pid = -1;
    // Spawned here directly to have the process number for the kill below. posix_spawn returns an
    // error number, so 0 means success.
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
    // Killed once yt-dlp has written its partial file.
    bool started = false;
    for (int i = 0; i < 400 && !started; ++i) {
      std::this_thread::sleep_for(50ms);
      // The closing newline shows that the number was written in full. The loop gives up after 20
      // s (400 times 50 ms).
      started = fs::exists(pid_file) && kb::test::read_file(pid_file).ends_with("\n");
    }
    ASSERT_TRUE(started) << "yt-dlp never started";
    // SIGKILL cannot be caught, so the import gets no chance to clean up after itself.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Reaps the killed program. Until then it would remain as a zombie whose process number still
    // exists, and its leftovers could seem to have an owner.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The fake's sleep outlives the app, as a real yt-dlp's children can: stopped here.
    ::kill(static_cast<pid_t>(std::stol(kb::test::read_file(pid_file))), SIGKILL);
    const fs::path folder = data / "downloads" / kb::link_folder_name(link);
    const auto left = work_folders(folder);
    ASSERT_EQ(left.size(), 1u) << link;
    EXPECT_TRUE(fs::exists(folder / left.front() / "talk.mp4.part")) << link;
    // In the second round the first link's folder must already be empty of work folders, although
    // this import was killed as well.
    if (link == killed.back()) {
      EXPECT_EQ(work_folders(data / "downloads" / kb::link_folder_name(killed.front())), std::vector<std::string>{});
    }
  }

  // An import that runs to its end, of a third link, has to clear the folders of both killed
  // links.
  auto r = kb::test::kb_call(home.path(), {"import_url", import_args("http://127.0.0.1:9/other.mp4").dump()});
  auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_TRUE(lines.back().contains("ok")) << r.out << r.err;
  for (const auto& link : killed)
    EXPECT_EQ(work_folders(data / "downloads" / kb::link_folder_name(link)), std::vector<std::string>{}) << link;
}

}  // namespace
