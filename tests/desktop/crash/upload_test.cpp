#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "core/util/json.hpp"
#include "desktop/crash/report.hpp"
#include "desktop/crash/upload.hpp"
#include "support/fake_http.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kb::json::Json;

// Answers each report with the status its message names ("status 503").
struct CrashService {
  kb::test::FakeServer fake;
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::vector<std::string> problems;
  CrashService() {
    fake.server.Post("/v1/crash", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(mutex);
      bodies.push_back(req.body);
      if (req.get_header_value("Content-Type") != "application/json") problems.push_back("content type");
      if (req.has_header("User-Agent")) problems.push_back("user agent");
      if (req.has_header("Expect")) problems.push_back("expect");
      auto report = Json::parse(req.body);
      std::string message = report["message"];
      res.status = std::stoi(message.substr(message.find(' ') + 1));
    });
    fake.start();
  }
};

void put_report(const fs::path& folder, const std::string& name, const std::string& message) {
  fs::create_directories(folder);
  kb::test::write_file(folder / name, kb::crash::report_json(kb::crash::build_crash_report("error", message, "")));
}

TEST(CrashUpload, StatusClassesDecideWhatStays) {
  CrashService service;
  kb::test::SilentServer silent;
  kb::test::TempDir dir;
  auto crashes = dir / "crashes";
  for (int status : {201, 422, 500, 503})
    put_report(crashes, "1-" + std::to_string(status) + ".json", "status " + std::to_string(status));
  put_report(crashes, "notes.txt", "status 201");
  put_report(crashes, "report.JSON", "status 201");
  put_report(crashes, ".json", "status 201");
  setenv("KETTLEBRIM_SERVICE_URL", service.fake.base().c_str(), 1);
  kb::crash::upload_crash_reports(dir.path(), 2000ms);

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(crashes)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"1-500.json", "1-503.json", "notes.txt", "report.JSON", ".json"}));
  EXPECT_EQ(service.bodies.size(), 4u);
  EXPECT_TRUE(service.problems.empty()) << service.problems.front();
  // The body is the file's bytes unchanged.
  EXPECT_NE(std::find(service.bodies.begin(), service.bodies.end(), kb::test::read_file(crashes / "1-500.json")),
            service.bodies.end());

  // A service that never answers keeps the reports.
  setenv("KETTLEBRIM_SERVICE_URL", ("http://127.0.0.1:" + std::to_string(silent.port)).c_str(), 1);
  kb::crash::upload_crash_reports(dir.path(), 300ms);
  EXPECT_TRUE(fs::exists(crashes / "1-500.json"));
  EXPECT_TRUE(fs::exists(crashes / "1-503.json"));

  // With the setting off nothing is sent.
  setenv("KETTLEBRIM_SERVICE_URL", service.fake.base().c_str(), 1);
  put_report(crashes, "2-201.json", "status 201");
  kb::test::write_file(dir / "crash-reporting.json", R"({"enabled":false})");
  kb::crash::upload_crash_reports(dir.path(), 2000ms);
  EXPECT_EQ(service.bodies.size(), 4u);
  EXPECT_TRUE(fs::exists(crashes / "2-201.json"));
}

TEST(CrashUpload, ServiceAddressOverrideIsLoopbackOnly) {
  CrashService service;
  kb::test::TempDir dir;
  put_report(dir / "crashes", "1-1.json", "status 201");
  // Not loopback: the override is ignored and the built-in address is used instead (unreachable
  // here, so the report stays and the fake sees nothing).
  setenv("KETTLEBRIM_SERVICE_URL", ("http://localhost.invalid:" + std::to_string(service.fake.port)).c_str(), 1);
  kb::crash::upload_crash_reports(dir.path(), 1000ms);
  EXPECT_TRUE(service.bodies.empty());
  setenv("KETTLEBRIM_SERVICE_URL", ("http://localhost:" + std::to_string(service.fake.port) + "/").c_str(), 1);
  kb::crash::upload_crash_reports(dir.path(), 2000ms);
  EXPECT_EQ(service.bodies.size(), 1u);
}

TEST(CrashUpload, APassAskedForWhileOneRunsIsQueued) {
  kb::test::FakeServer fake;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int requests = 0;
  fake.server.Post("/v1/crash", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++requests;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.status = 201;
  });
  fake.start();
  setenv("KETTLEBRIM_SERVICE_URL", fake.base().c_str(), 1);
  kb::test::TempDir dir;
  kb::crash::UploadGate gate;
  kb::Runtime runtime;
  put_report(dir / "crashes", "1-1.json", "status 201");
  kb::crash::spawn_crash_upload(gate, runtime, dir.path());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return requests == 1; }));
  }
  // The first pass is busy; this report only gets sent by a queued second pass.
  put_report(dir / "crashes", "2-1.json", "status 201");
  kb::crash::spawn_crash_upload(gate, runtime, dir.path());
  kb::crash::spawn_crash_upload(gate, runtime, dir.path());
  {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  for (int i = 0; i < 100 && fs::exists(dir / "crashes/2-1.json"); ++i) std::this_thread::sleep_for(50ms);
  runtime.shutdown();
  EXPECT_FALSE(fs::exists(dir / "crashes/1-1.json"));
  EXPECT_FALSE(fs::exists(dir / "crashes/2-1.json"));
  EXPECT_LE(requests, 3);
}

}  // namespace
