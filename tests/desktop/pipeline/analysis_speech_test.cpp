// The whole analysis road with the on-device recogniser: a generated speech model (random
// weights, real layout) and a few seconds of synthetic speech.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include <fmt/format.h>

#include "core/transcript/transcript.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "support/media_fixtures.hpp"
#include "support/speech_model.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

// Runs the analysis in this process from video to stored clips. The model's weights are random, so
// no particular words can be expected; the test checks the order of the stages, the agreement
// between answer and stored transcript, and which files remain.
TEST(AnalysisWithSpeech, TranscribesFindsClipsAndCleansUp) {
  TempDir dir;
  auto speech = dir / "speech.wav";
  // The speech comes from the espeak-ng program and the video from ffmpeg, so both must be
  // installed; a failed run stops the test with the program's own error output.
  auto spoken = kb::test::run({"espeak-ng", "-v", "en", "-w", speech.string(),
                               "Here is the thing about three mistakes most people make. Nobody talks about it."});
  ASSERT_EQ(spoken.status, 0) << spoken.err;
  auto video = dir / "spoken.mp4";
  // The picture lasts 6 seconds at 10 frames a second, and -shortest ends the file with the
  // shorter of picture and speech.
  auto made = kb::test::run({"ffmpeg",
                             "-hide_banner",
                             "-v",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=s=160x120:r=10:d=6",
                             "-i",
                             speech.string(),
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-pix_fmt",
                             "yuv420p",
                             "-c:a",
                             "aac",
                             "-shortest",
                             video.string()});
  ASSERT_EQ(made.status, 0) << made.err;

  kb::App app;
  kb::RecordingEventSink sink;
  app.events = &sink;
  app.data_dir_override = dir / "data";
  fs::create_directories(dir / "data" / "models");
  // The small test model is stored under the file name of "base.en", so the request below finds
  // that model already in place.
  fs::copy_file(fs::path(KB_TEST_MODELS_DIR) / "tiny-en.bin", dir / "data" / "models" / "ggml-base.en.bin");

  kb::Call call;
  call.command = "analyze";
  call.args = Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}, {"language", "en"}};
  std::promise<kb::Answer> promise;
  kb::dispatch(app, std::move(call), [&](kb::Answer a) { promise.set_value(std::move(a)); });
  // Waiting for the answer first means the events read below belong to a finished analysis.
  auto answer = promise.get_future().get();
  ASSERT_TRUE(answer.ok) << answer.text;
  auto opened = Json::parse(answer.text);

  std::vector<std::string> stages;
  for (const auto& [name, payload] : sink.events()) {
    std::string stage = payload["stage"];
    // How many progress reports the recogniser makes isn't fixed, so a run of them is folded into
    // one entry without a number. The range is checked before the folding, so each report is
    // covered. A return to "transcribe" after another stage would add a second entry and fail the
    // comparison.
    if (stage == "transcribe") {
      double p = payload["progress"];
      EXPECT_GE(p, 0.0);
      EXPECT_LE(p, 1.0);
      if (!stages.empty() && stages.back() == "transcribe") continue;
      stages.push_back(stage);
    } else {
      // Other stages keep their exact progress, so a missing, repeated or reordered report changes
      // the list.
      stages.push_back(fmt::format("{} {}", stage, kb::json::dump_compact(payload["progress"]).value()));
    }
  }
  EXPECT_EQ(stages,
            (std::vector<std::string>{"audio 0.0", "audio 1.0", "transcribe", "find_clips 0.0", "find_clips 1.0"}));
  fs::path project = opened["project_dir"].get<std::string>();
  auto transcript = kb::load_transcript_file(project / "transcript.json");
  ASSERT_TRUE(transcript);
  // The count in the answer must match what was stored on disk, even if the random model produced
  // no words.
  EXPECT_EQ(opened["word_count"], transcript->words.size());
  // Neither the finished audio nor its temporary file may outlive a successful analysis.
  EXPECT_FALSE(fs::exists(project / "audio.wav"));
  EXPECT_FALSE(fs::exists(project / "audio.tmp.wav"));
  EXPECT_TRUE(fs::exists(project / "clips.json"));
}

// Puts one damaged model after another under the same name and runs the command line for each. All
// of them must end in the same readable error with exit status 1, whichever part of the file is
// wrong.
TEST(AnalysisWithSpeech, ADamagedModelIsAClearErrorAndNoLongerInstalled) {
  TempDir home;
  auto video = home / "tone.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 3, .audio = true});
  auto models = kb::test::data_dir_for_home(home.path()) / "models";
  fs::create_directories(models);

  const std::string model = kb::test::speech_model(kb::test::kMinSpeechModelBytes);
  std::string bad_type = model;
  // One byte is changed in place, so the file keeps its length and only a look at the tensor's
  // type can reveal the damage.
  bad_type[kb::test::first_tensor_type_offset(model)] = 99;
  std::string noise = "lmgg";
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. The noise grows
  // to 1,048,576 bytes, counting the four at the front.
  std::mt19937 rng(134);
  while (noise.size() < (1u << 20)) noise.push_back(static_cast<char>(rng()));
  // The cases run from a file that is nearly empty to one that is complete but has a single extra
  // byte at its end.
  const std::pair<const char*, std::string> cases[] = {
      {"magic only", "lmgg"},
      {"truncated header", model.substr(0, 30)},
      {"bad tensor type", bad_type},
      {"wrong size", model + "x"},
      {"noise after the magic", noise},
      {"bad file type", kb::test::read_file(fs::path(KB_TEST_MODELS_DIR) / "tiny-en.bin").replace(44, 1, "\x4d")},
  };
  const std::string args = Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}}.dump();
  for (const auto& [what, bytes] : cases) {
    // The file is written anew each round, so a case doesn't depend on what the previous analysis
    // did to the model.
    kb::test::write_file(models / "ggml-base.en.bin", bytes);
    auto r = kb::test::kb_call(home.path(), {"analyze", args});
    EXPECT_EQ(r.status, 1) << what << r.err;
    // The first run extracts the audio (its progress lines come first); later ones reuse it.
    EXPECT_TRUE(
        r.out.ends_with("{\"error\":\"The speech model \\\"base.en\\\" is damaged. Start the analysis again to "
                        "download it again.\"}\n"))
        << what << ": " << r.out;
    // The listing is a separate run after the failed analysis, so its answer has to come from what
    // is on disk.
    auto listed = kb::test::kb_call(home.path(), {"list_models"});
    EXPECT_EQ(Json::parse(listed.out)["ok"][0]["installed"], false) << what;
  }
}

// A model of 32-bit floats loads, but its first encode would stop the process: it is neither
// listed as installed nor handed to the recogniser, and the analysis says so.
TEST(AnalysisWithSpeech, AModelInAFormatTheRecogniserCannotRunIsAClearErrorAndNotInstalled) {
  TempDir home;
  auto video = home / "tone.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 3, .audio = true});
  auto models = kb::test::data_dir_for_home(home.path()) / "models";
  fs::create_directories(models);
  kb::test::write_file(models / "ggml-base.en.bin", kb::test::random_speech_model(0));

  // Listing comes before any analysis here, so the model must be recognised as unusable without a
  // failed run to mark it.
  auto listed = kb::test::kb_call(home.path(), {"list_models"});
  EXPECT_EQ(Json::parse(listed.out)["ok"][0]["installed"], false) << listed.out;
  const std::string args = Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}}.dump();
  auto r = kb::test::kb_call(home.path(), {"analyze", args});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(
      r.out.ends_with("{\"error\":\"The speech model \\\"base.en\\\" uses a format this version can't run. "
                      "Start the analysis again to download it again.\"}\n"))
      << r.out << r.err;
  // Together with exit status 1, the absence of this folder shows that the run ended by reporting
  // an error and not by crashing.
  EXPECT_FALSE(fs::exists(kb::test::data_dir_for_home(home.path()) / "crashes")) << r.err;
}

// Two processes sharing the data folder start analysing one new video together: the second
// waits for the first, then reuses the transcript it stored, and no audio is left behind.
TEST(AnalysisWithSpeech, TwoProcessesAnalysingOneNewVideoBothSucceed) {
  TempDir home, media;
  auto video = media / "tone.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 3, .audio = true});
  auto data = kb::test::data_dir_for_home(home.path());
  fs::create_directories(data / "models");
  fs::copy_file(fs::path(KB_TEST_MODELS_DIR) / "tiny-en.bin", data / "models" / "ggml-base.en.bin");
  const std::string args = Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}}.dump();
  // The lambda refers to locals of the test. Futures from std::async wait in their destructors, so
  // even an early return from a failed assertion lets both runs end before the folders are
  // removed.
  auto run = [&] { return kb::test::kb_call(home.path(), {"analyze", args}); };
  // The async policy forces a thread for each run. With the default policy a run could be deferred
  // until get(), and the two would then follow each other.
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  std::vector<Json> answers;
  for (auto* pending : {&first, &second}) {
    auto r = pending->get();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Takes the last line, since progress lines come before the answer. The search starts before
    // the final newline: in "a\nb\n" it starts at index 2, finds the newline at 1 and yields
    // "b\n". With a single line rfind returns npos, and adding 1 wraps to 0, which keeps the whole
    // output.
    auto last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    answers.push_back(Json::parse(last)["ok"]);
  }
  // Both runs must land in one project and report the same transcript length.
  EXPECT_EQ(answers[0]["project_id"], answers[1]["project_id"]);
  EXPECT_EQ(answers[0]["word_count"], answers[1]["word_count"]);
  fs::path project = answers[0]["project_dir"].get<std::string>();
  EXPECT_TRUE(fs::exists(project / "transcript.json"));
  EXPECT_FALSE(fs::exists(project / "audio.wav"));
  EXPECT_FALSE(fs::exists(project / "audio.tmp.wav"));
}

}  // namespace
