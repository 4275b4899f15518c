/*
 * Checks local speech recognition at three levels: whole WAV files through transcribe_local, raw
 * samples through run_whisper, and the small pure helpers that choose threads and language and
 * turn results into errors and words. The whole-file tests synthesise speech in a temporary
 * directory, run a tiny model on it and then check the shape of the transcript and the progress
 * reports, not the recognised text. The sample-level tests mostly pin which check fires first when
 * several inputs are bad. The helper tests are tables that need no model. One test adds a sink to
 * a shared logger and must put the logger back as it was.
 */
#include "core/speech/local_transcribe.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <whisper.h>

#include "core/util/log.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::CoreError;
using kb::speech::LocalTranscribeOptions;
using kb::speech::run_whisper;
using kb::speech::transcribe_local;
using kb::test::TempDir;

// The directory is a macro fixed at build time, so both models must be there before the tests that
// load them run.
const fs::path kEnglishModel = fs::path(KB_TEST_MODELS_DIR) / "tiny-en.bin";
const fs::path kMultilingualModel = fs::path(KB_TEST_MODELS_DIR) / "tiny-multi.bin";

// A few seconds of synthetic speech as the 16 kHz mono 16-bit WAV that audio extraction makes.
fs::path speech_wav(const TempDir& dir, const std::string& text) {
  auto raw = dir / "speech-raw.wav";
  auto out = dir / "speech.wav";
  // Failures here use EXPECT because ASSERT macros need a function returning void. The test goes
  // on after one, and the tool's error output is in the failure message.
  auto spoken = kb::test::run({"espeak-ng", "-v", "en", "-w", raw.string(), text});
  EXPECT_EQ(spoken.status, 0) << spoken.err;
  auto converted = kb::test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", raw.string(), "-ar", "16000", "-ac",
                                  "1", "-c:a", "pcm_s16le", out.string()});
  EXPECT_EQ(converted.status, 0) << converted.err;
  return out;
}

// Tests run side by side: a recogniser spinning on every core would starve the others.
LocalTranscribeOptions few_threads() {
  LocalTranscribeOptions options;
  options.threads = 2;
  return options;
}

// Records every percentage the recogniser reports.
struct ProgressLog {
  std::mutex mutex;
  std::vector<int> values;
  // The returned function holds a pointer to this log, so the log must outlive the options it is
  // stored in. The tests declare the log first for that reason and read values only after the
  // transcription call has returned.
  kb::Progress callback() {
    return [this](double fraction) {
      std::lock_guard guard(mutex);
      // Rounds to the nearest whole percentage, so 0.426 is stored as 43.
      values.push_back(static_cast<int>(std::lround(fraction * 100)));
    };
  }
};

// Start times may repeat but never go back, and the first may not be below zero. Words must arrive
// trimmed and without a confidence value.
void expect_sound_words(const kb::Transcript& transcript) {
  double previous_start = 0;
  for (const auto& word : transcript.words) {
    EXPECT_LE(word.start, word.end) << word.text;
    EXPECT_GE(word.start, previous_start) << word.text;
    EXPECT_FALSE(word.text.empty());
    EXPECT_NE(word.text.front(), ' ');
    EXPECT_NE(word.text.back(), ' ');
    EXPECT_FALSE(word.confidence);
    previous_start = word.start;
  }
}

// Requires at least one report, in rising or level order within 0 to 100. A final 100 is not
// required.
void expect_sound_progress(const std::vector<int>& values) {
  EXPECT_FALSE(values.empty()) << "the progress hook was never called";
  int previous = 0;
  for (int p : values) {
    EXPECT_GE(p, previous);
    EXPECT_LE(p, 100);
    previous = p;
  }
}

TEST(LocalTranscribe, EnglishOnlyModelAlwaysGivesEnglish) {
  TempDir dir;
  auto wav = speech_wav(dir, "Hello there. This is a short test of the recogniser.");
  ProgressLog progress;
  auto options = few_threads();
  // Deliberately at odds with the model: the request for German must be overridden, not rejected.
  options.language = "de";
  options.progress = progress.callback();
  auto transcript = transcribe_local(kEnglishModel, wav, options);
  ASSERT_TRUE(transcript) << transcript.error().display();
  EXPECT_EQ(transcript->language, std::optional<std::string>("en"));
  expect_sound_words(*transcript);
  expect_sound_progress(progress.values);
}

TEST(LocalTranscribe, MultilingualModelDetectsOrKeepsTheLanguage) {
  TempDir dir;
  auto wav = speech_wav(dir, "Good morning, everyone.");
  {
    ProgressLog progress;
    auto options = few_threads();
    options.progress = progress.callback();
    auto transcript = transcribe_local(kMultilingualModel, wav, options);
    ASSERT_TRUE(transcript) << transcript.error().display();
    // Random weights detect some language; it must be one the recogniser knows.
    ASSERT_TRUE(transcript->language);
    // whisper_lang_id gives -1 for a code it does not know.
    EXPECT_GE(whisper_lang_id(transcript->language->c_str()), 0) << *transcript->language;
    expect_sound_words(*transcript);
    expect_sound_progress(progress.values);
  }
  {
    auto options = few_threads();
    options.language = "fr";
    auto transcript = transcribe_local(kMultilingualModel, wav, options);
    ASSERT_TRUE(transcript) << transcript.error().display();
    EXPECT_EQ(transcript->language, std::optional<std::string>("fr"));
    expect_sound_words(*transcript);
  }
}

TEST(LocalTranscribe, ModelMustBeAnExistingFile) {
  TempDir dir;
  std::vector<float> samples(1600, 0.0f);
  // The second path exists but is a directory, so a plain existence check would not be enough.
  for (const auto& model : {dir / "absent.bin", dir.path()}) {
    auto transcript = run_whisper(model, samples, {});
    ASSERT_FALSE(transcript);
    EXPECT_EQ(transcript.error().kind, CoreError::Kind::Transcription);
    // display() puts the error kind in front of the message, while text, used below, holds the
    // message alone.
    EXPECT_EQ(transcript.error().display(), "transcription failed: whisper model not found at " + model.string());
  }
  // Checked before the empty-audio shortcut.
  auto empty = run_whisper(dir / "absent.bin", {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "whisper model not found at " + (dir / "absent.bin").string());
}

TEST(LocalTranscribe, EmptyAudioGivesAnEmptyTranscriptWithoutLoadingTheModel) {
  TempDir dir;
  // Not a model at all: loading it would fail.
  auto model = dir / "not-a-model.bin";
  kb::test::write_file(model, "garbage");
  auto wav = dir / "empty.wav";
  // The explicit length keeps the zero bytes in the header. Without it the string would stop at
  // the first one, after five characters.
  kb::test::write_file(
      wav,
      std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44));
  auto transcript = transcribe_local(model, wav, {});
  ASSERT_TRUE(transcript) << transcript.error().display();
  EXPECT_FALSE(transcript->language);
  EXPECT_TRUE(transcript->words.empty());

  // The same bad model with some samples must fail, which shows that the success above came from
  // the audio being empty.
  std::vector<float> samples(1600, 0.0f);
  auto loaded = run_whisper(model, samples, {});
  ASSERT_FALSE(loaded);
  // Refused before the recogniser's loader sees it.
  EXPECT_EQ(loaded.error().display(),
            "transcription failed: the speech model file is damaged: not a speech model file");
}

TEST(LocalTranscribe, RefusesNulBytes) {
  TempDir dir;
  std::vector<float> samples(1600, 0.0f);
  auto model = dir / "model.bin";
  // This content would be refused as a damaged model, so the error expected below also shows that
  // the language is checked before the model is read.
  kb::test::write_file(model, "garbage");
  LocalTranscribeOptions options;
  // The length is needed to carry the null byte into the string. It sits at position 1, the index
  // the message reports.
  options.language = std::string("e\0n", 3);
  auto transcript = run_whisper(model, samples, options);
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error().text, "A null byte was detected in a user-provided string. Index: 1");
}

TEST(LocalTranscribe, LibraryMessagesGoToTheSpeechLog) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
  auto logger = kb::log::get(kb::log::kSpeechTarget);
  // The logger is shared with the rest of the process, so its level is saved here and restored
  // after the run.
  auto level = logger->level();
  logger->set_level(spdlog::level::trace);
  logger->sinks().push_back(sink);
  std::vector<float> samples(1600, 0.0f);
  auto transcript = run_whisper(kEnglishModel, samples, {});
  // Undone before the first ASSERT, since a failing ASSERT leaves the test at once and would leave
  // the extra sink and the trace level in place. pop_back removes the right sink because ours was
  // added last.
  logger->sinks().pop_back();
  logger->set_level(level);
  ASSERT_TRUE(transcript) << transcript.error().display();
  bool found = false;
  for (const auto& message : sink->last_raw()) {
    // The payload is a view with no promised terminator, so it is copied by length.
    std::string text(message.payload.data(), message.payload.size());
    EXPECT_EQ(std::string(message.logger_name.data(), message.logger_name.size()), "whisper");
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line per message: " << text;
    if (text.find("loading model") != std::string::npos) {
      found = true;
      EXPECT_EQ(message.level, spdlog::level::info) << text;
    }
  }
  // With no messages captured the loop would check nothing and pass; this makes the load message
  // compulsory.
  EXPECT_TRUE(found);
}

TEST(RecogniserSettings, ThreadCount) {
  using kb::speech::detail::recogniser_threads;
  struct Case {
    std::optional<std::uint32_t> requested;
    long online;
    int threads;
  };
  // With no request the online count is used up to 8, so 12 gives 8 and 6 stays 6, and a count of
  // 0 or -1 falls back to 4. An explicit request ignores the online count, so 16 stands on 2
  // processors, but 0 is raised to 1.
  const Case cases[] = {{{}, 12, 8}, {{}, 6, 6},  {{}, 8, 8},   {{}, 1, 1}, {{}, 0, 4},
                        {{}, -1, 4}, {3u, 12, 3}, {16u, 2, 16}, {0u, 8, 1}};
  for (const auto& c : cases) EXPECT_EQ(recogniser_threads(c.requested, c.online), c.threads) << c.online;
}

TEST(RecogniserSettings, Language) {
  using kb::speech::detail::recogniser_language;
  EXPECT_EQ(recogniser_language(false, std::string("de")), "en");
  EXPECT_EQ(recogniser_language(false, std::nullopt), "en");
  EXPECT_EQ(recogniser_language(true, std::string("de")), "de");
  // An unset language asks a multilingual model to detect it.
  EXPECT_EQ(recogniser_language(true, std::nullopt), "auto");
}

TEST(RecogniserSettings, ResultCodes) {
  struct Case {
    int code;
    const char* text;
  };
  // Codes -8 and -9 share one message. Codes without their own text, positive ones included, get
  // the generic message with the number at its end.
  const Case cases[] = {
      {-2, "Failed to calculate the spectrogram for some reason."},
      {-6, "Failed to run the encoder."},
      {-8, "Failed to run the decoder."},
      {-9, "Failed to run the decoder."},
      {-1, "Generic whisper error. Varies depending on the function. Error code: -1"},
      {-3, "Generic whisper error. Varies depending on the function. Error code: -3"},
      {-7, "Generic whisper error. Varies depending on the function. Error code: -7"},
      {7, "Generic whisper error. Varies depending on the function. Error code: 7"},
  };
  for (const auto& c : cases) {
    auto error = kb::speech::detail::run_error(c.code);
    EXPECT_EQ(error.kind, CoreError::Kind::Transcription);
    EXPECT_EQ(error.text, c.text);
  }
}

TEST(RecogniserSettings, SegmentsBecomeWords) {
  using kb::speech::detail::segment_word;
  struct Case {
    std::string text;
    std::int64_t t0, t1;
    std::optional<std::string> word;
    // Defaults let the rows that expect no word leave out the times.
    double start = 0, end = 0;
  };
  // Times come in as hundredths of a second, so 12 and 40 become 0.12 and 0.40. Text is dropped
  // when it is blank or wholly enclosed in brackets after trimming; an unclosed "[MUSIC" or a lone
  // "(" is kept as a word. A broken UTF-8 sequence becomes the replacement character.
  const Case cases[] = {
      {" Hello,", 12, 40, "Hello,", 0.12, 0.40},
      {"\xC2\xA0word\xE3\x80\x80\n", 0, 5, "word", 0.0, 0.05},  // Unicode white space trimmed
      {"late", 150, 149, "late", 1.5, 1.5},                     // end never before start
      {"[MUSIC]", 0, 10, std::nullopt},
      {" (laughs) ", 0, 10, std::nullopt},
      {"   ", 0, 10, std::nullopt},
      {"[MUSIC", 0, 10, "[MUSIC", 0.0, 0.1},
      {"(", 0, 10, "(", 0.0, 0.1},
      {"caf\xC3", 0, 10, "caf\xEF\xBF\xBD", 0.0, 0.1},  // cut multi-byte sequence
  };
  for (const auto& c : cases) {
    auto word = segment_word(c.text, c.t0, c.t1);
    // Once both sides agree on presence, a present word also means c.word can be dereferenced
    // below.
    ASSERT_EQ(word.has_value(), c.word.has_value()) << c.text;
    if (!word) continue;
    EXPECT_EQ(word->text, *c.word);
    EXPECT_DOUBLE_EQ(word->start, c.start);
    EXPECT_DOUBLE_EQ(word->end, c.end);
    EXPECT_FALSE(word->confidence);
  }
}

}  // namespace
