#include "core/process/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using kb::process::Child;
using kb::process::Command;
using kb::process::run;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, std::nullopt, {}}; }

// True once the process is gone or only a zombie waiting for its new parent.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Process, RunCapturesBothOutputsAndTheExit) {
  auto r = run(sh("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.out, "out");
  EXPECT_EQ(r->output.err, "err");
  EXPECT_EQ(r->output.exit.code, 3);
  EXPECT_FALSE(r->output.exit.signal);
  EXPECT_FALSE(r->output.exit.success());

  auto killed = run(sh("kill -TERM $$"));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->output.exit.code);
  EXPECT_EQ(killed->output.exit.signal, SIGTERM);
}

TEST(Process, StandardInputIsEmptyAndLargeOutputsDoNotStall) {
  // cat would wait for ever on an inherited terminal or pipe.
  auto cat = run(Command{"/bin/cat", {}, std::nullopt, {}});
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->output.exit.success());
  EXPECT_EQ(cat->output.out, "");
  // Far more than a pipe buffer on both outputs at once.
  auto big = run(sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->output.out.size(), 3000000u);
  EXPECT_EQ(big->output.err.size(), 3000000u);
}

TEST(Process, WorkingFolderAndEnvironment) {
  kb::test::TempDir dir;
  Command pwd{"/bin/pwd", {}, dir.path(), {}};
  auto r = run(pwd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.out, dir.path().string() + "\n");

  ::setenv("KB_PROCESS_TEST_DROP", "1", 1);
  Command env = sh("echo \"[$KB_PROCESS_TEST_SET][${KB_PROCESS_TEST_DROP-unset}]\"");
  env.env["KB_PROCESS_TEST_SET"] = "a b";
  env.env["KB_PROCESS_TEST_DROP"] = std::nullopt;
  auto e = run(env);
  ::unsetenv("KB_PROCESS_TEST_DROP");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->output.out, "[a b][unset]\n");
}

TEST(Process, StartFailureIsAnOsError) {
  auto r = run(Command{"/nonexistent/tool", {}, std::nullopt, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kb::CoreError::Kind::Io);
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
  auto c = Child::spawn(Command{"/nonexistent/tool", {}, std::nullopt, {}});
  ASSERT_FALSE(c);
}

TEST(Process, SigpipeIsDefaultInTheChild) {
  // This process ignores SIGPIPE (as the application does); `yes` must still die quietly of it.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = run(sh("yes | head -n 1"));
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.out, "y\n");
  EXPECT_EQ(r->output.err, "");
}

TEST(Process, TimeLimitAndCancelKillTheWholeGroup) {
  kb::test::TempDir dir;
  auto pid_file = dir / "grandchild";
  kb::process::RunOptions limit;
  limit.time_limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), limit);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->output.exit.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto grandchild = std::stoi(kb::test::read_file(pid_file));
  EXPECT_TRUE(process_gone(grandchild));

  std::atomic<bool> cancel{false};
  kb::process::RunOptions cancellable;
  cancellable.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  auto c = run(sh("sleep 30"), cancellable);
  canceller.join();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->cancelled);
  EXPECT_FALSE(c->timed_out);
}

TEST(Process, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // Long-lived children started while the short runs are under way must not inherit their pipe
  // ends: the short runs would then wait for end of file until the long ones exit.
  std::atomic<bool> stop{false};
  std::vector<Child> long_lived;
  std::thread spawner([&] {
    while (!stop && long_lived.size() < 40) {
      if (auto c = Child::spawn(sh("sleep 60"))) long_lived.push_back(std::move(*c));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> runs;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    runs.emplace_back([&, i] {
      auto r = run(sh("echo " + std::to_string(i)));
      if (r && r->output.out == std::to_string(i) + "\n") ++ok;
    });
  }
  for (auto& t : runs) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  spawner.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_LT(took, 45s);
  long_lived.clear();  // killed and reaped
}

TEST(Process, ChildReadsLinesWithEveryLineEnd) {
  auto child = Child::spawn(sh("printf 'a\\rb\\r\\nc\\nd\\r'; sleep 0.2; printf '\\ne\\n\\nlast'; echo oops >&2"));
  ASSERT_TRUE(child);
  std::vector<std::string> lines;
  while (auto line = child->read_line()) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", "e", "", "last"}));
  EXPECT_TRUE(child->eof());
  auto exit = child->wait();
  EXPECT_TRUE(exit.success());
  EXPECT_EQ(child->stderr_text(), "oops\n");
}

TEST(Process, ChildReadExactAndTimeouts) {
  auto frames = Child::spawn(sh("head -c 100000 /dev/zero"), /*discard_stderr=*/true);
  ASSERT_TRUE(frames);
  std::vector<char> frame(30000);
  int whole = 0;
  while (frames->read_exact(frame.data(), frame.size()) == frame.size()) ++whole;
  EXPECT_EQ(whole, 3);
  EXPECT_TRUE(frames->wait().success());

  auto quiet = Child::spawn(sh("sleep 30"));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->read_line(100ms));
  EXPECT_FALSE(quiet->eof());
  char b;
  EXPECT_FALSE(quiet->read(&b, 1, 50ms));
  quiet->kill();
  EXPECT_EQ(quiet->wait().signal, SIGKILL);
}

TEST(Process, DroppingAChildKillsIt) {
  pid_t pid;
  {
    auto child = Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
    Child moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
