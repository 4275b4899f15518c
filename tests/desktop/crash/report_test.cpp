#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "core/util/json.hpp"
#include "desktop/app.hpp"
#include "desktop/crash/fatal.hpp"
#include "desktop/crash/report.hpp"
#include "desktop/crash/scrub.hpp"
#include "desktop/crash/settings.hpp"
#include "desktop/dispatcher.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using namespace kb::crash;

std::vector<fs::path> reports_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".json") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

kb::Answer call(kb::App& app, std::string command, const char* args) {
  kb::Call c;
  c.command = std::move(command);
  c.args = Json::parse(args);
  kb::Answer out;
  kb::dispatch(app, std::move(c), [&](kb::Answer a) { out = std::move(a); });
  return out;
}

TEST(CrashReport, FileIsCompactAndNamedByTimeAndProcess) {
  kb::test::TempDir dir;
  auto folder = dir / "a" / "crashes";  // created with its parents
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto written = write_crash_report(folder, build_crash_report("panic", "boom \"quoted\"\n", "at x:1\nstack"));
  ASSERT_TRUE(written);
  std::smatch m;
  std::string name = written->filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(([1-9][0-9]*)-([1-9][0-9]*)\.json)"))) << name;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_EQ(std::stol(m[2]), static_cast<long>(getpid()));
  std::string text = kb::test::read_file(*written);
  std::string os = os_description();
  EXPECT_EQ(text,
            R"({"kind":"panic","message":"boom \"quoted\"\n","detail":"at x:1\nstack","app_version":"0.1.1","os":")" +
                os + "\"}");
  // Only the published report is left: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(CrashReport, CutsAfterScrubbingOnCharacterBoundaries) {
  std::string words;
  for (int i = 0; i < 1250; ++i) words += "x ";
  auto r = build_crash_report("error", "sk-ant-abcdefghijklmnop " + words, "");
  EXPECT_EQ(r.message, "<key> " + words.substr(0, 1994));
  std::string detail;
  for (int i = 0; i < 20000; ++i) detail += "é";
  r = build_crash_report("error", "m", detail);
  EXPECT_EQ(r.detail.size(), 16000u * 2);
  std::string head;
  for (int i = 0; i < 999; ++i) head += "g ";
  head += "g";
  EXPECT_EQ(build_crash_report("error", head + "€tail", "").message, head + "€");
}

TEST(CrashReport, NoCutLeavesPartOfASecret) {
  // Filler the patterns leave alone, ending in a space, so the secret starts at `n`.
  auto filler = [](std::size_t n) {
    std::string s;
    while (s.size() < n) s += "ab ";
    s.resize(n);
    s.back() = ' ';
    return s;
  };
  struct Secret {
    std::string text;
    std::string tell;  // any part of it left in the output is a leak
  };
  const Secret secrets[] = {
      {"AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY", "AIza"},
      {"sk-proj-4f9Qz8LmT2xVb7Nc", "sk-"},
      {"jane.doe@mail.example.org", "jane"},
  };
  struct CutPoint {
    const char* name;
    std::size_t limit;  // bytes, or code points of ASCII filler
    std::function<std::string(const std::string&)> run;
  };
  const CutPoint cuts[] = {
      {"scrubber input", kScrubInputLimit, [](const std::string& t) { return scrub_report_text(t); }},
      {"message", kMessageLimit, [](const std::string& t) { return build_crash_report("error", t, "").message; }},
      {"detail", kDetailLimit, [](const std::string& t) { return build_crash_report("error", "m", t).detail; }},
  };
  for (const auto& cut : cuts) {
    for (const auto& secret : secrets) {
      for (std::size_t inside = 1; inside < secret.text.size(); ++inside) {
        auto out = cut.run(filler(cut.limit - inside) + secret.text + " tail");
        EXPECT_EQ(out.find(secret.tell), std::string::npos)
            << cut.name << " " << secret.text << " cut after " << inside;
        EXPECT_EQ(out.find(secret.text.substr(secret.text.size() - 4)), std::string::npos) << cut.name;
      }
    }
  }
  // Cut back to white space, never to nothing when there is some.
  auto out = scrub_report_text(filler(kScrubInputLimit - 3) + "AIzaSyD-9tSrke72Pou");
  EXPECT_EQ(out, filler(kScrubInputLimit - 3).substr(0, kScrubInputLimit - 4));
  EXPECT_EQ(scrub_report_text(std::string(kScrubInputLimit + 1, 'q')), "");
}

TEST(CrashReport, FolderLimitCountsEveryEntry) {
  kb::test::TempDir dir;
  auto folder = dir / "crashes";
  fs::create_directories(folder / "a-folder.json");
  for (int i = 0; i < 18; ++i) kb::test::write_file(folder / ("other-" + std::to_string(i) + ".txt"), "x");
  EXPECT_TRUE(write_crash_report(folder, build_crash_report("error", "19 before", "")));
  EXPECT_FALSE(write_crash_report(folder, build_crash_report("error", "20 before", "")));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 20);
}

TEST(CrashReport, SameMillisecondNeverReplacesAReport) {
  kb::test::TempDir dir;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 2; ++k) write_crash_report(dir.path(), build_crash_report("error", std::to_string(i), ""));
    });
  for (auto& t : threads) t.join();
  // 16 writers, limit 20, racing counts may stop a few: every written report is intact and distinct.
  auto files = reports_in(dir.path());
  EXPECT_GE(files.size(), 10u);
  for (const auto& f : files) EXPECT_TRUE(Json::accept(kb::test::read_file(f))) << f;
}

TEST(CrashReport, OsDescription) {
  struct Case {
    const char* version;
    const char* normalised;
  };
  const Case cases[] = {{"12", "12.0.0"},   {"15.1", "15.1.0"},     {"14.6.1", "14.6.1"},   {" 007.01 ", "7.1.0"},
                        {"+3.+4", "3.4.0"}, {"1.2.3.4", "1.2.3.4"}, {"rolling", "rolling"}, {"22.04-lts", "22.04-lts"},
                        {"", "Unknown"},    {"1..2", "1..2"}};
  for (const auto& c : cases) EXPECT_EQ(normalise_os_version(c.version), c.normalised) << c.version;
  EXPECT_EQ(os_description_from(
                "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"),
            "Debian GNU/Linux 12.0.0 x86_64");
  EXPECT_EQ(os_description_from("NAME=Arch\n"), "Arch Unknown x86_64");
  EXPECT_EQ(os_description_from(std::nullopt), "Linux Unknown x86_64");
}

TEST(CrashReport, PanicCarriesLocationAndStack) {
  const int line = __LINE__ + 2;
  try {
    kb::panic("broke at /home/someone/secret.txt");
  } catch (const kb::Panic&) {
    auto error = fatal_error_from_current_exception();
    ASSERT_TRUE(error.message);
    EXPECT_EQ(*error.message, "broke at /home/someone/secret.txt");
    // Relative to the source root wherever the checkout lives.
    const std::string location = "tests/desktop/crash/report_test.cpp:" + std::to_string(line);
    EXPECT_EQ(error.location, location);
    EXPECT_NE(error.stack.find("   0: "), std::string::npos) << error.stack;
    kb::test::TempDir dir;
    crash_panic_hook(dir.path(), error);
    auto files = reports_in(dir / "crashes");
    ASSERT_EQ(files.size(), 1u);
    auto report = Json::parse(kb::test::read_file(files[0]));
    EXPECT_EQ(report["kind"], "panic");
    EXPECT_EQ(report["message"], "broke at <path>");
    std::string detail = report["detail"];
    EXPECT_TRUE(detail.starts_with("at " + location + "\n")) << detail;
  }
  try {
    throw 42;
  } catch (...) {
    EXPECT_FALSE(fatal_error_from_current_exception().message);
  }
}

[[gnu::noinline]] void raise_named_panic(int depth) {
  if (depth > 0) kb::panic("named");
}

TEST(CrashReport, StackNamesTheFunctionThatPanicked) {
  try {
    raise_named_panic(1);
    FAIL() << "no panic";
  } catch (const kb::Panic& p) {
    // The innermost frame is the function that called panic, by name, even with internal linkage.
    std::string first = p.stack().substr(0, p.stack().find('\n'));
    EXPECT_TRUE(first.starts_with("   0: ")) << p.stack();
    EXPECT_NE(first.find("raise_named_panic(int)"), std::string::npos) << p.stack();
    // Every frame of ours up to the test body is named.
    auto body = p.stack().find("CrashReport_StackNamesTheFunctionThatPanicked_Test::TestBody()");
    ASSERT_NE(body, std::string::npos) << p.stack();
    EXPECT_EQ(p.stack().substr(0, body).find("<unknown>"), std::string::npos) << p.stack();
    kb::test::TempDir dir;
    crash_panic_hook(dir.path(), fatal_error_from_current_exception());
    auto files = reports_in(dir / "crashes");
    ASSERT_EQ(files.size(), 1u);
    std::string detail = Json::parse(kb::test::read_file(files[0]))["detail"];
    EXPECT_NE(detail.find("raise_named_panic(int)"), std::string::npos) << detail;
  }
}

TEST(CrashSettings, FileStatesAndCommands) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {{R"({"enabled":false,"other":1})", false},
                        {R"({"enabled":true})", true},
                        {R"({"enabled":"no"})", true},
                        {"{}", true},
                        {R"({"enabled":fal)", true},
                        {R"({"enabled":false,"enabled":false})", true},
                        {R"([false])", true},
                        {R"({"enabled":false} x)", true},
                        {" {\"enabled\":false}\n", false}};
  for (const auto& c : cases) EXPECT_EQ(crash_reporting_enabled_in(c.text), c.enabled) << c.text;

  kb::test::TempDir dir;
  kb::App app;
  app.data_dir_override = dir / "data";
  EXPECT_EQ(call(app, "crash_settings", "{}").text, R"({"enabled":true})");
  kb::test::write_file(dir / "x", "");
  fs::create_directories(dir / "data/crashes");
  kb::test::write_file(dir / "data/crashes/1-1.json", "{}");

  EXPECT_EQ(call(app, "save_crash_settings", R"({"settings":{"enabled":true}})").text, "null");
  EXPECT_EQ(kb::test::read_file(dir / "data/crash-reporting.json"), R"({"enabled":true})");
  EXPECT_TRUE(fs::exists(dir / "data/crashes/1-1.json"));

  EXPECT_EQ(call(app, "save_crash_settings", R"({"settings":{"enabled":false,"x":1}})").text, "null");
  EXPECT_EQ(kb::test::read_file(dir / "data/crash-reporting.json"), R"({"enabled":false})");
  EXPECT_FALSE(fs::exists(dir / "data/crashes"));
  EXPECT_EQ(call(app, "crash_settings", "{}").text, R"({"enabled":false})");

  auto missing = call(app, "save_crash_settings", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `settings` for command `save_crash_settings`: command save_crash_settings missing required "
            "key settings");
  auto no_field = call(app, "save_crash_settings", R"({"settings":{}})");
  EXPECT_EQ(no_field.text, "invalid args `settings` for command `save_crash_settings`: missing field `enabled`");
  EXPECT_EQ(kb::test::read_file(dir / "data/crash-reporting.json"), R"({"enabled":false})");

  // Off: report_error writes nothing.
  EXPECT_EQ(call(app, "report_error", R"({"message":"page broke"})").text, "null");
  EXPECT_FALSE(fs::exists(dir / "data/crashes"));
  auto no_message = call(app, "report_error", R"({"stack":"x"})");
  EXPECT_EQ(no_message.text,
            "invalid args `message` for command `report_error`: command report_error missing required key message");
}

TEST(CrashSettings, ReportErrorWritesAScrubbedErrorReport) {
  kb::test::TempDir dir;
  kb::App app;
  app.data_dir_override = dir.path();
  // The upload it starts goes nowhere: no service answers on this port.
  setenv("KETTLEBRIM_SERVICE_URL", "http://127.0.0.1:1", 1);
  EXPECT_EQ(
      call(app, "report_error", R"({"message":"TypeError for me@example.com","stack":"at https://x.io/a.js:1"})").text,
      "null");
  EXPECT_EQ(call(app, "report_error", R"({"message":"second","stack":null})").text, "null");
  app.runtime.shutdown();
  auto files = reports_in(dir / "crashes");
  ASSERT_EQ(files.size(), 2u);
  std::vector<Json> reports;
  for (const auto& f : files) reports.push_back(Json::parse(kb::test::read_file(f)));
  std::sort(reports.begin(), reports.end(), [](const Json& a, const Json& b) { return a["message"] < b["message"]; });
  EXPECT_EQ(reports[0]["kind"], "error");
  EXPECT_EQ(reports[0]["message"], "TypeError for <email>");
  EXPECT_EQ(reports[0]["detail"], "at https://x.io/<url>");
  EXPECT_EQ(reports[1]["detail"], "");
}

}  // namespace

namespace {

TEST(CrashReport, DataFolderStaysPrivateWhoeverWritesFirst) {
  kb::test::TempDir home;
  const fs::path data = kb::test::data_dir_for_home(home.path());
  // The upload it starts goes nowhere: no service answers on this port.
  auto r = kb::test::kb_call(home.path(), {"report_error", R"({"message":"x"})"},
                             {{"KETTLEBRIM_SERVICE_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  auto reports = reports_in(data / kCrashFolder);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A folder left open by an older build is tightened at start-up, by any command.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  kb::test::kb_call(home.path(), {"crash_settings"});
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
