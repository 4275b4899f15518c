/*
 * Runs several desktop commands against real files and compares their JSON answers: the browser
 * list through kb_call, the price estimate and the words of a transcript through kb::dispatch in
 * process. Each test first lays out what the command looks at, such as profile folders, a
 * generated video or a stored transcript. The in-process helpers return a local that the callback
 * fills, so they rely on the answer arriving before dispatch returns.
 */
#include <gtest/gtest.h>

#include "core/transcript/transcript.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/keychain/keychain.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

TEST(InstalledBrowsers, ProfileFoldersInTableOrder) {
  TempDir home, elsewhere;
  auto browsers = [&](std::map<std::string, std::optional<std::string>> env = {}) {
    return kb::test::kb_call(home.path(), {"installed_browsers"}, std::move(env)).out;
  };
  EXPECT_EQ(browsers(), "{\"ok\":[]}\n");
  fs::create_directories(home / ".mozilla/firefox");
  fs::create_directories(home / ".config/google-chrome");
  // Safari never runs here, so its folder means nothing.
  fs::create_directories(home / "Library/Containers/com.apple.Safari");
  // Firefox's folder was made first but Chrome is listed first: the order does not follow
  // creation.
  EXPECT_EQ(browsers(), R"({"ok":[{"id":"chrome","name":"Google Chrome"},{"id":"firefox","name":"Firefox"}]})"
                        "\n");
  // Links are followed: a dangling one is no profile, one to a folder is.
  fs::create_symlink(elsewhere / "gone", home / ".config/chromium");
  fs::create_directories(elsewhere / "whale");
  fs::create_symlink(elsewhere / "whale", home / ".config/naver-whale");
  kb::test::write_file(home / ".config/vivaldi", "a plain file counts too");
  EXPECT_EQ(browsers(), R"({"ok":[{"id":"chrome","name":"Google Chrome"},{"id":"firefox","name":"Firefox"},)"
                        R"({"id":"vivaldi","name":"Vivaldi"},{"id":"whale","name":"Naver Whale"}]})"
                        "\n");
  // Without a usable HOME the answer is an empty list and not an error, although the folders made
  // above still exist.
  EXPECT_EQ(browsers({{"HOME", std::nullopt}}), "{\"ok\":[]}\n");
  EXPECT_EQ(browsers({{"HOME", ""}}), "{\"ok\":[]}\n");
}

TEST(CloudTranscriptionEstimate, PricesEveryStartedMinute) {
  TempDir dir;
  kb::App app;
  app.data_dir_override = dir / "data";
  auto keys = std::make_shared<kb::MemorySecretStore>();
  app.secrets = keys;
  auto call = [&](const std::string& command, const Json& args) {
    kb::Answer out;
    kb::dispatch(app, kb::Call{command, args}, [&](kb::Answer a) { out = std::move(a); });
    return out;
  };
  auto duration_of = [&](const fs::path& video) {
    auto probed = call("probe_media", {{"path", video.string()}});
    EXPECT_TRUE(probed.ok) << probed.text;
    return Json::parse(probed.text)["duration"].get<double>();
  };

  auto long_one = dir / "a.mp4";
  // Just over a minute, so that a second minute has been started.
  kb::test::make_video(long_one, {16, 16, 61.0, true, false});
  double seconds = duration_of(long_one);
  // The encoded length may differ a little from the one requested. The price expected below holds
  // only for two started minutes, so the measured length is checked first.
  ASSERT_GT(seconds, 60.0);
  ASSERT_LE(seconds, 120.0);
  auto answer = call("cloud_transcription_estimate", {{"input", long_one.string()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  Json estimate = Json::parse(answer.text);
  // The minutes stay fractional while the price counts whole started minutes: 61 seconds would be
  // about 1.017 minutes but is charged as two, at 0.006 each.
  EXPECT_EQ(estimate, (Json{{"minutes", seconds / 60.0}, {"usd", 0.012}, {"has_key", false}}));
  EXPECT_EQ(answer.text.find("\"minutes\""), 1u);  // minutes, usd, has_key in that order
  EXPECT_LT(answer.text.find("\"usd\""), answer.text.find("\"has_key\""));

  ASSERT_TRUE(kb::store_api_key(*keys, kb::Provider::openai, "sk-x"));
  EXPECT_EQ(Json::parse(call("cloud_transcription_estimate", {{"input", long_one.string()}}).text)["has_key"], true);
  // A keychain that cannot be read counts as having no key, so the estimate is still answered.
  keys->fail_with(kb::KeychainError{});
  EXPECT_EQ(Json::parse(call("cloud_transcription_estimate", {{"input", long_one.string()}}).text)["has_key"], false);

  auto missing = call("cloud_transcription_estimate", {{"input", (dir / "gone.mp4").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "The source video is missing. Was it moved or deleted?");
}

// The project folder lies under "projects" in the data folder, because the command refuses paths
// elsewhere. dir has to be declared before project, whose initializer uses it.
struct TranscriptProject {
  TempDir dir;
  kb::App app;
  fs::path project = dir / "projects" / "p1";
  TranscriptProject() {
    app.data_dir_override = dir.path();
    fs::create_directories(project);
  }
  kb::Answer words(const Json& args) {
    kb::Answer out;
    kb::dispatch(app, kb::Call{"transcript_words", args}, [&](kb::Answer a) { out = std::move(a); });
    return out;
  }
  Json range(double start, double end) { return {{"projectDir", project.string()}, {"start", start}, {"end", end}}; }
};

TEST(TranscriptWords, TheWordsOfARange) {
  TranscriptProject t;
  ASSERT_TRUE(kb::write_transcript_file(
      t.project / "transcript.json",
      kb::Transcript{"en", {{0.0, 0.4, "Hello", 0.9f}, {0.5, 1.0, "there", {}}, {2.0, 2.5, "friend.", 0.5f}}}));
  struct Case {
    double start, end;
    const char* answer;
  };
  // Touching a bound is not enough: "Hello" ends at 0.4 and is left out of a range starting there,
  // and "friend." starts at 2.0 and is left out of one ending there. A range whose end comes
  // before its start gives an empty list and not an error.
  const Case cases[] = {
      {-5, 0.45, R"([{"start":0.0,"end":0.4,"text":"Hello"}])"},
      {0.45, 2.0, R"([{"start":0.5,"end":1.0,"text":"there"}])"},
      {0.4, 10, R"([{"start":0.5,"end":1.0,"text":"there"},{"start":2.0,"end":2.5,"text":"friend."}])"},
      {1.1, 1.9, "[]"},
      {3, 1, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.words(t.range(c.start, c.end)).text, c.answer) << c.start << "-" << c.end;
}

TEST(TranscriptWords, Refusals) {
  TranscriptProject t;
  // A missing file, JSON cut off in the middle and a folder in the file's place all give this same
  // answer.
  const std::string none = "project has no transcript; analyze it first";
  EXPECT_EQ(t.words(t.range(0, 1)).text, none);
  kb::test::write_file(t.project / "transcript.json", "{\"words\": [");
  EXPECT_EQ(t.words(t.range(0, 1)).text, none);
  fs::remove(t.project / "transcript.json");
  fs::create_directory(t.project / "transcript.json");
  EXPECT_EQ(t.words(t.range(0, 1)).text, none);
  // The first path begins inside the projects folder but climbs out above the data folder, so
  // comparing its beginning would not be enough. The projects folder itself is not a project
  // either.
  for (const auto& outside :
       {(t.dir / "projects" / ".." / "..").string(), (t.dir / "projects").string(), std::string("/tmp")}) {
    EXPECT_EQ(t.words({{"projectDir", outside}, {"start", 0}, {"end", 1}}).text, "not a Kettlebrim project") << outside;
  }
  // The project is valid here, so the refusal comes from the argument's type: a number in quotes
  // is not converted.
  EXPECT_EQ(t.words({{"projectDir", t.project.string()}, {"start", "0"}, {"end", 1}}).text,
            "invalid args `start` for command `transcript_words`: invalid type: string \"0\", expected f64");
}

}  // namespace
