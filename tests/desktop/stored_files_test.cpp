// Stored files that are damaged or are not files at all: every reader falls back as it would for
// a missing file, at once, and the process lives on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/media/render_plan.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/files.hpp"
#include "desktop/app.hpp"
#include "desktop/pipeline/clip_files.hpp"
#include "desktop/settings.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

struct Reader {
  const char* name;
  std::string good;     // a text the reader accepts
  std::string huge;     // the same with a number beyond double range
  std::function<bool(const fs::path&)> reads;
};

std::vector<Reader> readers(kb::App& app) {
  return {
      {"app-state.json", R"({"onboarded":true})", R"({"onboarded":true,"x":1e400})",
       [&app](const fs::path&) { return kb::load_app_state(app).onboarded; }},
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
  kb::App app;
  app.data_dir_override = dir.path();
  for (const auto& r : readers(app)) {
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
  kb::App app;
  app.data_dir_override = dir.path();
  for (const auto& r : readers(app)) {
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
    // A symlink to a regular file is still read.
    kb::test::write_file(dir / "target", r.good);
    fs::create_symlink(dir / "target", path);
    EXPECT_TRUE(r.reads(path)) << r.name;
    fs::remove(path);
  }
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
  kb::App app;
  app.data_dir_override = dir.path();
  kb::test::write_file(dir / "app-state.json", R"({"onboarded":true})" + std::string(kb::files::kSettingsLimit, ' '));
  EXPECT_FALSE(kb::load_app_state(app).onboarded);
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
