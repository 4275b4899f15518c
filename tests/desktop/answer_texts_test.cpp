// No answer carries a raw system text or an invisible character: a gone video, a hidden /proc,
// control and format characters in a path or an address are said in words or shown visibly.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/process/process.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/foundation/events.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

kb::Answer call(kb::App& app, const std::string& command, const Json& args) {
  std::promise<kb::Answer> answer;
  kb::dispatch(app, kb::Call{command, args}, [&](kb::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

TEST(AnswerTexts, SayWhatHappenedWithoutRawSystemTextsOrInvisibleCharacters) {
  TempDir root;
  kb::App app;
  kb::NullEventSink quiet;
  app.events = &quiet;
  app.data_dir_override = root / "data";
  const fs::path gone = root / "gone.mp4";
  const std::string missing = "The source video is missing. Was it moved or deleted?";
  const Json target{{"provider", "ollama"}, {"model", "m"}, {"base_url", "\x1b[2J\u202E\u2028\u200B\uFEFF"}};
  struct Case {
    const char* what;
    std::string command;
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {"a path with a NUL", "probe_media", Json{{"path", "/nowhere/a" + std::string(1, '\0') + "b.mp4"}},
       "input file not found: /nowhere/a\u2400b.mp4"},
      {"an address with controls", "test_provider", Json{{"target", target}},
       "Could not reach the provider: Ollama is not running at \u241B[2J<U+202E><U+2028><U+200B><U+FEFF>"},
      {"the estimate of a gone video", "cloud_transcription_estimate", Json{{"input", gone.string()}}, missing},
  };
  for (const auto& c : cases) {
    auto a = call(app, c.command, c.args);
    EXPECT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.text, c.answer) << c.what;
  }
  // A file chosen in the dialog that is gone by the time it is looked at.
  EXPECT_EQ(app.scope.allow_file(gone), std::unexpected(missing));
  EXPECT_EQ(app.scope.allow_file(root / "gone.ttf"),
            std::unexpected(std::string("The chosen file is missing. Was it moved or deleted?")));
}

// Without /proc no tool can be handed its file: said as such, not as the tool's complaint about a
// name the user never saw.
TEST(AnswerTexts, AHiddenProcIsSaidInWords) {
  if (kb::test::run({"unshare", "--mount", "--map-root-user", "true"}).status != 0)
    GTEST_SKIP() << "no private mount namespace can be made here";
  TempDir home, media;
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 1, .audio = true});
  const Json args{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}};
  const std::string script = "mount -t tmpfs tmpfs /proc || exit 77\n" + std::string(KB_CALL_PATH) +
                             " analyze \"$1\" 2>/dev/null | tail -n 1\n";
  auto r = kb::test::run({"unshare", "--mount", "--map-root-user", "sh", "-c", script, "sh", args.dump()},
                         {{"HOME", home.path().string()},
                          {"XDG_DATA_HOME", std::nullopt},
                          {"KETTLEBRIM_FFMPEG_DIR", kb::test::real_ffmpeg_dir().string()}});
  if (r.status == 77) GTEST_SKIP() << "/proc cannot be hidden here: " << r.err;
  const Json said{{"error", kb::process::kNoProc}};
  EXPECT_EQ(r.out, said.dump() + "\n") << r.err;
}

}  // namespace
