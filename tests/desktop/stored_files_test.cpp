// Stored files that are damaged or are not files at all: every reader falls back as it would for
// a missing file, at once, and the process lives on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/render/render_plan.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/files.hpp"
#include "desktop/ai/ai_settings.hpp"
#include "desktop/crash/settings.hpp"
#include "desktop/foundation/settings.hpp"
#include "desktop/pipeline/clip_files.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

struct Reader {
  const char* name;
  std::string good;  // a text the reader accepts
  std::string huge;  // the same with a number beyond double range
  std::function<bool(const fs::path&)> reads;
  bool follows_links = true;  // false for a file of the data folder itself: a link is never read
};

std::vector<Reader> readers(const fs::path& data) {
  return {
      {"app-state.json", R"({"onboarded":true})", R"({"onboarded":1e400})",
       [data](const fs::path&) { return kb::load_app_state(data).onboarded; }, false},
      {"transcript.json", R"({"words":[{"start":0.0,"end":0.5,"text":"hi"}]})",
       R"({"words":[{"start":0.0,"end":1e400,"text":"hi"}]})",
       [](const fs::path& p) { return kb::load_transcript_file(p).has_value(); }},
      {"clips.json", "[]", "[-1e400]", [](const fs::path& p) { return kb::read_clip_file(p).has_value(); }},
      {"keyframes.json", R"([{"t":0.0,"cx":0.5,"cy":0.5}])", R"([{"t":0.0,"cx":1E+999,"cy":0.5}])",
       [](const fs::path& p) { return kb::read_keyframes_file(p).has_value(); }},
  };
}

TEST(StoredFiles, NumbersBeyondDoubleRangeReadAsMissing) {
  kb::test::TempDir dir;
  for (const auto& r : readers(dir.path())) {
    const fs::path path = dir / r.name;
    kb::test::write_file(path, r.good);
    EXPECT_TRUE(r.reads(path)) << r.name;
    kb::test::write_file(path, r.huge);
    EXPECT_FALSE(r.reads(path)) << r.name;
    EXPECT_EQ(kb::test::read_file(path), r.huge) << r.name;
  }
}

TEST(StoredFiles, OnlyRegularFilesAreRead) {
  kb::test::TempDir dir;
  for (const auto& r : readers(dir.path())) {
    const fs::path path = dir / r.name;
    // A FIFO without a writer would block a plain open for ever; a device would read for ever.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(r.reads(path)) << r.name;
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
    EXPECT_FALSE(r.reads(path)) << r.name;
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_FALSE(r.reads(path)) << r.name;
    fs::remove(path);
    // A symlink to a regular file is still read, except in the data folder, which never
    // follows one.
    kb::test::write_file(dir / "target", r.good);
    fs::create_symlink(dir / "target", path);
    EXPECT_EQ(r.reads(path), r.follows_links) << r.name;
    fs::remove(path);
  }
}

TEST(StoredFiles, SettingsSkipUnknownKeysWhateverTheirValue) {
  kb::test::TempDir dir;
  struct SettingsFile {
    const char* name;
    const char* member;  // a member that reads as other than the default
    std::function<bool()> read_it;
  };
  const SettingsFile files[] = {
      {"app-state.json", R"("onboarded":true)", [&] { return kb::load_app_state(dir.path()).onboarded; }},
      {"import-settings.json", R"("cloud_transcription":true)",
       [&] { return kb::load_import_settings(dir.path()).cloud_transcription; }},
      {"ai-settings.json", R"("custom_prompt":"p")",
       [&] { return kb::load_ai_settings(kb::ai_settings_path(dir.path())).custom_prompt == "p"; }},
      {"crash-reporting.json", R"("enabled":false)", [&] { return !kb::crash::crash_reporting_enabled(dir.path()); }},
  };
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    std::string before, after;  // around "{" member "}"
    bool read_it;
  };
  const Case cases[] = {
      {"{", R"(,"x":"\ud800"})", true},
      {R"({"x":1e999,)", "}", true},
      {"{", R"(,"x":-1E+999,"x":[]})", true},
      {"{", R"(,"x":{"a":["\udc00",1e400,{},true,null,-0.5e-3]}})", true},
      {R"({"\u0078":"\uDBFF\u0041",)", "}", true},
      {"{", R"(,"x":)" + deep + "}", true},
      {" \t\r\n{", "} \n", true},
      // Only white space may stand around the object, and a skipped value must still be JSON.
      {"\xEF\xBB\xBF{", "}", false},
      {"{", R"(,"x":[1,]})", false},
      {"{", R"(,"x":01})", false},
      {"{", R"(,"x":"\q"})", false},
      {"{", R"(,"x":"\u12"})", false},
      {"{", R"(,"x":tru})", false},
      {"{", R"(,"x":[}})", false},
      {"{", R"(,"x" 1})", false},
      {"{", "}}", false},
  };
  for (const auto& f : files) {
    for (const auto& c : cases) {
      const std::string text = c.before + f.member + c.after;
      kb::test::write_file(dir / f.name, text);
      EXPECT_EQ(f.read_it(), c.read_it) << f.name << " " << text;
    }
  }
  // A key the record reads is still read strictly.
  kb::test::write_file(dir / "ai-settings.json", R"({"provider":"openai","custom_prompt":"\ud800"})");
  EXPECT_EQ(kb::load_ai_settings(kb::ai_settings_path(dir.path())).provider, std::nullopt);
  kb::test::write_file(dir / "ai-settings.json", R"({"provider":"openai","custom_prompt":"\u00e9"})");
  EXPECT_EQ(kb::load_ai_settings(kb::ai_settings_path(dir.path())).custom_prompt, "é");
}

TEST(StoredFiles, ReadsStopAtTheLimit) {
  kb::test::TempDir dir;
  const fs::path path = dir / "big";
  std::string text(kb::files::kSettingsLimit + 1, ' ');
  kb::test::write_file(path, text);
  auto refused = kb::files::read_all(path, kb::files::kSettingsLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "file larger than 1048576 bytes");
  text.pop_back();
  kb::test::write_file(path, text);
  EXPECT_EQ(kb::files::read_all(path, kb::files::kSettingsLimit).value().size(), kb::files::kSettingsLimit);

  // A settings file past its limit gives the defaults.
  kb::test::write_file(dir / "app-state.json", R"({"onboarded":true})" + std::string(kb::files::kSettingsLimit, ' '));
  EXPECT_FALSE(kb::load_app_state(dir.path()).onboarded);
}

// Every settings file is read back with the same limit it is written with.
TEST(StoredFiles, SettingsWritesStopAtTheReadersLimit) {
  kb::test::TempDir dir;
  const fs::path path = dir / "app-state.json";
  ASSERT_TRUE(kb::files::write_settings_file(path, R"({"onboarded":true})"));
  const std::string at_limit = R"({"onboarded":true})" + std::string(kb::files::kSettingsLimit - 18, ' ');
  ASSERT_TRUE(kb::files::write_settings_file(path, at_limit));
  EXPECT_EQ(kb::files::read_all(path, kb::files::kSettingsLimit).value(), at_limit);
  auto refused = kb::files::write_settings_file(path, at_limit + " ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the settings are too large to save (1048577 bytes, at most 1048576)");
  EXPECT_EQ(kb::test::read_file(path), at_limit);
  EXPECT_TRUE(kb::load_app_state(dir.path()).onboarded);
}

TEST(KbCall, HostileInputAnswersAtOnce) {
  kb::test::TempDir home;
  auto r = kb::test::kb_call(home.path(), {"app_state", R"({"x":1e400})"});
  EXPECT_NE(r.status, -1) << "ended by a signal";
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("number overflow parsing"), std::string::npos) << r.err;

  const fs::path data = kb::test::data_dir_for_home(home.path());
  fs::create_directories(data);
  ASSERT_EQ(::mkfifo((data / "app-state.json").c_str(), 0600), 0);
  r = kb::test::kb_call(home.path(), {"app_state"});
  EXPECT_EQ(r.out, "{\"ok\":{\"onboarded\":false}}\n");
}

}  // namespace
