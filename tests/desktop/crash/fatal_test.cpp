#include <gtest/gtest.h>

#include <regex>

#include "core/util/json.hpp"
#include "desktop/app.hpp"
#include "desktop/crash/upload.hpp"
#include "support/fake_http.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kb::json::Json;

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
  setenv("KETTLEBRIM_SERVICE_URL", fake.base().c_str(), 1);
  kb::App app;
  app.data_dir_override = dir.path();
  kb::crash::upload_crash_reports(app, 2000ms);
  EXPECT_EQ(received, bytes);
  EXPECT_EQ(content_type, "application/json");
  EXPECT_TRUE(reports_in(dir / "crashes").empty());
}

TEST(FatalError, PanicAtATaskBoundaryWritesAReportAndTheProcessGoesOn) {
  kb::test::TempDir dir;
  auto child = kb::test::run({KB_PANIC_CHILD_PATH, "boundary", dir.path().string()});
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "still running\n");
  EXPECT_NE(child.err.find("task failed with token=abc"), std::string::npos) << child.err;
  auto files = reports_in(dir / "crashes");
  ASSERT_EQ(files.size(), 1u);
  auto report = Json::parse(kb::test::read_file(files[0]));
  EXPECT_EQ(report["message"], "task failed with token=<redacted>");
}

TEST(FatalError, SetUpHookUploadsEarlierReportsAfterTenSecondsNotAtOnce) {
  kb::test::FakeServer fake;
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
  kb::test::write_file(dir / "crashes/1-1.json",
                       R"({"kind":"error","message":"m","detail":"","app_version":"0.1.1","os":"x"})");
  auto started = std::chrono::steady_clock::now();
  // Quitting before the deadline uploads nothing.
  auto early =
      kb::test::run({KB_PANIC_CHILD_PATH, "hook", dir.path().string(), "2"}, {{"KETTLEBRIM_SERVICE_URL", fake.base()}});
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_TRUE(arrivals.empty());
  EXPECT_TRUE(fs::exists(dir / "crashes/1-1.json"));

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
