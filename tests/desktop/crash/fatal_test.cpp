/*
 * Runs a helper program that fails on purpose, then checks what each failure leaves: exit status,
 * standard error and the JSON files under the data folder's "crashes". Fatal modes must leave
 * exactly one report with private text masked, while standard error keeps the raw message. Upload
 * is checked against a local fake server, once by calling the upload pass in this process and once
 * through the child's set-up hook and its delay. Every test has its own temporary data folder, so
 * report counts start from a known state.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <tuple>

#include "core/util/json.hpp"
#include "desktop/crash/fatal.hpp"
#include "desktop/crash/upload.hpp"
#include "support/fake_http.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kb::json::Json;

// A folder that doesn't exist gives an empty list, not an exception, because the iterator is
// opened with an error code. The order is whatever the file system yields, so callers check the
// size before they use files[0].
std::vector<fs::path> reports_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

TEST(FatalError, PanicOnAThreadLeavesOneReportThenItsMessageAndTheNextPassSendsIt) {
  kb::test::TempDir dir;
  auto child = kb::test::run({KB_PANIC_CHILD_PATH, "terminate", dir.path().string()});
  EXPECT_EQ(child.status, -1);  // ended by abort
  EXPECT_NE(child.err.find("worker failed for me@example.com"), std::string::npos) << child.err;
  auto files = reports_in(dir / "crashes");
  ASSERT_EQ(files.size(), 1u);
  // Read before the upload pass, which removes the file; the body the server receives is later
  // compared with these bytes.
  std::string bytes = kb::test::read_file(files[0]);
  auto report = Json::parse(bytes);
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_EQ(report["message"], "worker failed for <email>");
  std::string detail = report["detail"];
  // "at {file from the source root}:{line}", a line break, then the numbered frames.
  EXPECT_TRUE(std::regex_search(detail, std::regex("^at tests/desktop/crash/panic_child\\.cpp:[0-9]+\n   0: ")))
      << detail;

  kb::test::FakeServer fake;
  std::string received, content_type;
  fake.server.Post("/v1/crash", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    content_type = req.get_header_value("Content-Type");
    res.status = 200;
  });
  fake.start();
  // Set in this process because the upload pass runs here and not in a child.
  setenv("KETTLEBRIM_SERVICE_URL", fake.base().c_str(), 1);
  kb::crash::upload_crash_reports(dir.path(), 2000ms);
  EXPECT_EQ(received, bytes);
  EXPECT_EQ(content_type, "application/json");
  EXPECT_TRUE(reports_in(dir / "crashes").empty());
}

// status is the raw value from waitpid, to be read with WIFSIGNALED and WTERMSIG, or -2 when the
// program could not be started.
struct Ended {
  int status = 0;
  bool group_left = false;  // a process of its group outlived it
  std::string err;
};

// Runs a program as the leader of its own process group, its output in a file, and says whether
// anything of the group is left once it has ended (then ends those).
Ended run_alone(const std::vector<std::string>& argv, const fs::path& err_file) {
  // The pointers borrow from argv's strings, which must outlive the spawn call; posix_spawn needs
  // the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // A file and not a pipe: a surviving process that held a pipe's write end would keep a reader
  // waiting for end of file.
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, so -pid below addresses the child and whatever
  // it forks, but not this test process.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  Ended out;
  if (rc != 0) {
    out.status = -2;
    return out;
  }
  int status = 0;
  // Reaping must come before the group check, since an unreaped leader would itself still count as
  // a member of the group. A wait interrupted by a signal is tried again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = status;
  // Signal 0 delivers nothing and only asks whether the group still has a process that can be
  // signalled.
  if (::kill(-pid, 0) == 0) {
    out.group_left = true;
    ::kill(-pid, SIGKILL);
  }
  out.err = kb::test::read_file(err_file);
  return out;
}

// The tensor library's failed assertions on six threads at once: one report, from the first of
// them, the message on standard error, abort() last, and no process left behind (the library's
// own handler forks a debugger per failing thread, which keeps the display, the bus name and
// the pipes of a dead window).
TEST(FatalError, TensorLibraryAssertionLeavesOneReportAndNoProcessBehind) {
  kb::test::TempDir dir;
  auto ended = run_alone({KB_PANIC_CHILD_PATH, "tensor", dir.path().string()}, dir / "stderr.txt");
  EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGABRT) << ended.status << ended.err;
  EXPECT_FALSE(ended.group_left) << ended.err;
  // Which of the six threads is first varies from run to run, so any worker number from 0 to 5 is
  // accepted.
  EXPECT_TRUE(
      std::regex_search(ended.err, std::regex("panic_child\\.cpp:[0-9]+: worker [0-5] failed for me@example.com\n")))
      << ended.err;
  auto files = reports_in(dir / "crashes");
  ASSERT_EQ(files.size(), 1u) << ended.err;
  auto report = Json::parse(kb::test::read_file(files[0]));
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_TRUE(std::regex_match(std::string(report["message"]), std::regex("worker [0-5] failed for <email>")))
      << report["message"];
  std::string detail = report["detail"];
  EXPECT_TRUE(std::regex_search(detail, std::regex("^at tests/desktop/crash/panic_child\\.cpp:[0-9]+\n   0: ")))
      << detail;
}

TEST(FatalError, TensorLibraryMessagesSplitIntoLocationAndText) {
  // The location ends at a colon, digits, colon and space. "a:b.c:12: text: with 3: colons" splits
  // after 12, so earlier colons stay in the location and later ones in the text. Without a line
  // number, as in "file.c:: empty line", the location is empty and the message stays whole.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"ggml/src/ggml-cpu/ops.cpp:844: GGML_ASSERT(x) failed", "ggml/src/ggml-cpu/ops.cpp:844",
       "GGML_ASSERT(x) failed"},
      {"a:b.c:12: text: with 3: colons", "a:b.c:12", "text: with 3: colons"},
      {"no location here", "", "no location here"},
      {"file.c:: empty line", "", "file.c:: empty line"},
  };
  for (const auto& [message, location, text] : cases) {
    auto error = kb::crash::tensor_fatal_error(message);
    EXPECT_EQ(error.location, location) << message;
    EXPECT_EQ(error.message, text) << message;
  }
}

TEST(FatalError, PanicAtATaskBoundaryWritesAReportAndTheProcessGoesOn) {
  kb::test::TempDir dir;
  auto child = kb::test::run({KB_PANIC_CHILD_PATH, "boundary", dir.path().string()});
  EXPECT_EQ(child.status, 0);
  // Printed after the boundary handler returns, which shows that the process went on.
  EXPECT_EQ(child.out, "still running\n");
  EXPECT_NE(child.err.find("task failed with token=abc"), std::string::npos) << child.err;
  auto files = reports_in(dir / "crashes");
  ASSERT_EQ(files.size(), 1u);
  auto report = Json::parse(kb::test::read_file(files[0]));
  EXPECT_EQ(report["message"], "task failed with token=<redacted>");
}

TEST(FatalError, SetUpHookUploadsEarlierReportsAfterTenSecondsNotAtOnce) {
  kb::test::FakeServer fake;
  // The handler runs on a server thread, so its writes to arrivals are guarded.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  fake.server.Post("/v1/crash", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard guard(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    res.status = 201;
  });
  fake.start();
  kb::test::TempDir dir;
  fs::create_directories(dir / "crashes");
  // Planted by hand to stand for a report left by an earlier run.
  kb::test::write_file(dir / "crashes/1-1.json",
                       R"({"kind":"error","message":"m","detail":"","app_version":"0.1.1","os":"x"})");
  auto started = std::chrono::steady_clock::now();
  // Quitting before the deadline uploads nothing.
  auto early =
      kb::test::run({KB_PANIC_CHILD_PATH, "hook", dir.path().string(), "2"}, {{"KETTLEBRIM_SERVICE_URL", fake.base()}});
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_TRUE(arrivals.empty());
  // The report stays on disk, so the second child below still has it to send.
  EXPECT_TRUE(fs::exists(dir / "crashes/1-1.json"));

  // Taken before the child is spawned, so its start-up time only lengthens the measured gap and a
  // slow machine can't break the ten-second lower bound. Living 11.5 seconds leaves the child
  // about 1.5 seconds for the upload.
  started = std::chrono::steady_clock::now();
  auto child = kb::test::run({KB_PANIC_CHILD_PATH, "hook", dir.path().string(), "11.5"},
                             {{"KETTLEBRIM_SERVICE_URL", fake.base()}});
  EXPECT_EQ(child.status, 0) << child.err;
  std::lock_guard guard(mutex);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_GE(arrivals[0] - started, 10s);
  EXPECT_FALSE(fs::exists(dir / "crashes/1-1.json"));
}

}  // namespace
