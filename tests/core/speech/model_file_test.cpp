/*
 * Feeds sound, damaged and randomly filled speech model files to the checker and to the
 * recogniser, and compares their answers with exact texts. The damaged files come largely from one
 * sound model held as a string, which is patched at a known offset, cut short or extended, then
 * written to a temporary folder. Both check_model_file and run_whisper read that file, and they
 * must refuse it for the same reason. The second test builds a model for each file type number and
 * expects run_whisper either to transcribe it or to return the listed refusal.
 */
#include "core/speech/model_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <ggml.h>

#include "core/speech/local_transcribe.hpp"
#include "support/speech_model.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::speech::check_model_file;
using kb::test::TempDir;

const fs::path kEnglishModel = fs::path(KB_TEST_MODELS_DIR) / "tiny-en.bin";

// Takes the bytes by value, so the caller's model stays intact for the next case. Nothing checks
// the bounds: offset + 4 must not exceed the size. With offset 44 and value 77, bytes 44 to 47 are
// replaced, in the byte order of the host.
std::string with_int(std::string bytes, std::size_t offset, std::int32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

// The fixed seed makes the bytes the same in each run. The magic counts towards the size, so 1 <<
// 20 means 4 bytes of magic and 1,048,572 drawn ones, each the low 8 bits of one draw.
std::string random_after_magic(std::size_t size) {
  std::mt19937 rng(35);
  std::string out = "lmgg";
  while (out.size() < size) out.push_back(static_cast<char>(rng()));
  return out;
}

TEST(SpeechModelFile, SoundModelsPassAndDamagedOnesSayWhy) {
  TempDir dir;
  const std::string model = kb::test::speech_model(kb::test::kMinSpeechModelBytes);
  const std::string generated = kb::test::read_file(kEnglishModel);
  for (const auto& sound : {model, kb::test::speech_model(1048576), generated}) {
    kb::test::write_file(dir / "sound.bin", sound);
    auto checked = check_model_file(dir / "sound.bin");
    EXPECT_TRUE(checked) << checked.error();
  }
  EXPECT_TRUE(check_model_file(fs::path(KB_TEST_MODELS_DIR) / "tiny-multi.bin"));

  // Position of the type field in the first tensor's header. The dimensions follow it as 32-bit
  // integers, so type_at + 8 is the second one, and writing 1499 there turns [1, 1500, 1, 1] into
  // [1, 1499, 1, 1].
  const std::size_t type_at = kb::test::first_tensor_type_offset(model);
  struct Case {
    const char* what;
    std::string bytes;
    // Null skips only the comparison of the text: the random bytes must still be refused, but for
    // no particular reason.
    const char* error;
  };
  // Offsets 4, 8 and 44 hold n_vocab, n_audio_ctx and the file type, so a cut at 30 falls inside
  // the hyper-parameters. A tensor's name has 16 bytes of header before it: cutting at the name's
  // position minus 16 removes the last tensor whole, and appending that same slice repeats it. A
  // single extra byte is taken for the start of another header.
  const Case cases[] = {
      {"magic only", "lmgg", "the file ends inside the hyper-parameters"},
      {"empty", "", "the file ends inside the magic"},
      {"an error page", "<html>sign in</html>", "not a speech model file"},
      {"truncated header", model.substr(0, 30), "the file ends inside the hyper-parameters"},
      {"random after the magic", random_after_magic(1 << 20), nullptr},
      {"the first 1,000 bytes", generated.substr(0, 1000), "the file ends inside the mel filters"},
      {"cut in the vocabulary", generated.substr(0, 200000), "the file ends inside the vocabulary"},
      {"unknown file type", with_int(model, 44, 77), "unknown file type 77"},
      {"no audio context", with_int(model, 8, 0), "n_audio_ctx is 0, expected 1500"},
      {"vocabulary too small", with_int(model, 4, 100), "n_vocab is 100, expected 51864 to 51866"},
      {"bad tensor type", with_int(model, type_at, 99),
       "tensor \"encoder.positional_embedding\" has the unknown type 99"},
      {"removed tensor type", with_int(model, type_at, 4),
       "tensor \"encoder.positional_embedding\" has the unknown type 4"},
      {"tensor type of the wrong size", with_int(model, type_at, 1),
       "tensor \"encoder.positional_embedding\" is stored as f16 where f32 is needed"},
      {"wrong dimensions", with_int(model, type_at + 8, 1499),
       "tensor \"encoder.positional_embedding\" is [1, 1499, 1, 1], expected [1, 1500, 1, 1]"},
      {"one byte short", model.substr(0, model.size() - 1),
       "the file ends inside tensor \"decoder.blocks.0.cross_attn.out.bias\""},
      {"one byte over", model + "x", "the file ends inside a tensor header"},
      {"last tensor missing", model.substr(0, model.rfind("decoder.blocks.0.cross_attn.out.bias") - 16),
       "tensor \"decoder.blocks.0.cross_attn.out.bias\" is missing"},
      {"a tensor twice", model + model.substr(model.rfind("decoder.blocks.0.cross_attn.out.bias") - 16),
       "tensor \"decoder.blocks.0.cross_attn.out.bias\" appears twice"},
  };
  for (const auto& c : cases) {
    kb::test::write_file(dir / "damaged.bin", c.bytes);
    auto checked = check_model_file(dir / "damaged.bin");
    // Leaves the test on an unexpected pass, because the lines below read checked.error().
    ASSERT_FALSE(checked) << c.what;
    if (c.error) {
      EXPECT_EQ(checked.error(), c.error) << c.what;
    }
    // The recogniser's own road refuses it as well, before its loader runs.
    std::vector<float> samples(1600, 0.0f);
    auto run = kb::speech::run_whisper(dir / "damaged.bin", samples, {});
    ASSERT_FALSE(run) << c.what;
    // Built from the checker's own answer, so the random bytes, whose reason is not fixed above,
    // must also get the same reason on both ways.
    EXPECT_EQ(run.error().display(), "transcription failed: the speech model file is damaged: " + checked.error());
  }
  EXPECT_EQ(check_model_file(dir / "missing.bin").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(check_model_file(dir.path()).error(), "not a regular file");
}

// Every file type through a real run on one second of sound: the recogniser runs it, or the
// check refuses it before the recogniser is called. None may stop the process.
TEST(SpeechModelFile, EveryFileTypeRunsOrIsRefusedBeforeTheRecogniser) {
  struct Case {
    std::int32_t ftype;
    const char* refusal;  // none: it transcribes
  };
  const char* const damaged = "the speech model file is damaged: ";
  const std::string unrunnable = "the speech model file uses a format this version can't run: ";
  // Has to outlive the table below, which keeps a pointer to its characters. It already carries
  // its full prefix, unlike the short refusals in the table.
  const std::string f32 = unrunnable + "the recogniser cannot run file type 0 (32-bit floats)";
  const Case cases[] = {
      {GGML_FTYPE_UNKNOWN, "unknown file type -1"},
      {GGML_FTYPE_ALL_F32, f32.c_str()},
      {GGML_FTYPE_MOSTLY_F16, nullptr},
      {GGML_FTYPE_MOSTLY_Q4_0, nullptr},
      {GGML_FTYPE_MOSTLY_Q4_1, nullptr},
      {GGML_FTYPE_MOSTLY_Q4_1_SOME_F16, "unknown file type 4"},
      {GGML_FTYPE_MOSTLY_Q8_0, nullptr},
      {GGML_FTYPE_MOSTLY_Q5_0, nullptr},
      {GGML_FTYPE_MOSTLY_Q5_1, nullptr},
      {GGML_FTYPE_MOSTLY_Q2_K, nullptr},
      {GGML_FTYPE_MOSTLY_Q3_K, nullptr},
      {GGML_FTYPE_MOSTLY_Q4_K, nullptr},
      {GGML_FTYPE_MOSTLY_Q5_K, nullptr},
      {GGML_FTYPE_MOSTLY_Q6_K, nullptr},
      {GGML_FTYPE_MOSTLY_IQ2_XXS, nullptr},
      {GGML_FTYPE_MOSTLY_IQ2_XS, nullptr},
      {GGML_FTYPE_MOSTLY_IQ3_XXS, nullptr},
      {GGML_FTYPE_MOSTLY_IQ1_S, nullptr},
      {GGML_FTYPE_MOSTLY_IQ4_NL, nullptr},
      {GGML_FTYPE_MOSTLY_IQ3_S, nullptr},
      {GGML_FTYPE_MOSTLY_IQ2_S, nullptr},
      {GGML_FTYPE_MOSTLY_IQ4_XS, nullptr},
      {GGML_FTYPE_MOSTLY_IQ1_M, nullptr},
      {GGML_FTYPE_MOSTLY_BF16, nullptr},
      {GGML_FTYPE_MOSTLY_MXFP4, nullptr},
      {GGML_FTYPE_MOSTLY_NVFP4, nullptr},
      {GGML_FTYPE_MOSTLY_Q1_0, nullptr},
      {28, "unknown file type 28"},  // the next number, which names no file type
  };
  // 16,000 samples are one second at 16 kHz. A step of 0.17 radians per sample gives a tone of
  // about 433 Hz with a peak of 0.3.
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.17f * static_cast<float>(i));
  TempDir dir;
  for (const auto& c : cases) {
    // Adds the file type to failure messages, since the assertions below do not name it
    // themselves.
    SCOPED_TRACE(testing::Message() << "file type " << c.ftype);
    const fs::path model = dir / "model.bin";
    kb::test::write_file(model, kb::test::random_speech_model(c.ftype));
    auto run = kb::speech::run_whisper(model, tone, {.language = {}, .threads = 2, .use_gpu = false});
    if (!c.refusal) {
      // The weights are random, so no words are compared: the run has to succeed and report its
      // language.
      ASSERT_TRUE(run) << run.error().display();
      EXPECT_EQ(run->language, "en");
      continue;
    }
    ASSERT_FALSE(run);
    // Short refusals get the damage prefix here, while the one for 32-bit floats is used as it
    // stands. For 28 the result is "the speech model file is damaged: unknown file type 28".
    const std::string expected =
        std::string(c.refusal).starts_with(unrunnable) ? c.refusal : damaged + std::string(c.refusal);
    EXPECT_EQ(run.error().display(), "transcription failed: " + expected);
  }
}

}  // namespace
