/*
 * Turns a WAV file, or samples already in memory, into a transcript of timed words with
 * whisper.cpp. transcribe_local only reads the samples; run_whisper checks the model and the
 * input, loads a context, adds a state, runs the recogniser and turns its segments into words. The
 * checks come before loading because the library takes C strings and an int sample count and can
 * stop the process on a bad model. The helpers in `detail` hold the decisions on threads,
 * language, error texts and word clean-up that need no loaded model.
 */
#include "core/speech/local_transcribe.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include <fmt/format.h>
#include <whisper.h>

#include "core/speech/model_file.hpp"
#include "core/speech/wav_reader.hpp"
#include "core/speech/whisper_log.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb::speech {

namespace {

const char* const kNoContext = "Failed to create a new whisper context.";

struct ContextDeleter {
  void operator()(whisper_context* c) const { whisper_free(c); }
};
struct StateDeleter {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

// Whisper takes C strings, which end at the first NUL: a path with one inside would silently name
// a different, shorter path. The index in the message counts from 0.
CoreResult<std::string> without_nul(const std::string& text) {
  if (auto nul = text.find('\0'); nul != std::string::npos)
    return std::unexpected(
        CoreError::transcription(fmt::format("A null byte was detected in a user-provided string. Index: {}", nul)));
  return text;
}

// `user_data` is the caller's Progress, set in run_whisper. Whisper reports whole percent, so 42
// is passed on as 0.42.
void progress_hook(whisper_context* /*ctx*/, whisper_state* /*state*/, int progress, void* user_data) {
  // Called from inside the recogniser: nothing may escape.
  try {
    const auto* callback = static_cast<const Progress*>(user_data);
    if (callback && *callback) (*callback)(static_cast<double>(progress) / 100.0);
  } catch (const std::exception& e) {
    kb::log::get(kb::log::kSpeechTarget)->warn("progress callback failed error={}", e.what());
  } catch (...) {
    kb::log::get(kb::log::kSpeechTarget)->warn("progress callback failed");
  }
}

}  // namespace

namespace detail {

// A request is only kept within 1 to INT_MAX, so 0 becomes 1 and 32 stays 32. Without one, the
// processor count is used up to 8: 6 gives 6, 32 gives 8, and a failed query (-1) gives 4.
int recogniser_threads(std::optional<std::uint32_t> requested, long online) {
  if (requested) return static_cast<int>(std::clamp<std::uint32_t>(*requested, 1, INT_MAX));
  if (online <= 0) return 4;
  return static_cast<int>(std::min<long>(online, 8));
}

// A model that knows only English overrides the request: asking it for "de" still gives "en".
std::string recogniser_language(bool multilingual, const std::optional<std::string>& requested) {
  if (!multilingual) return "en";
  return requested ? *requested : "auto";
}

// Maps the non-zero results of whisper_full_with_state; codes without a text of their own keep
// their number in the message.
CoreError run_error(int code) {
  switch (code) {
    case -2:
      return CoreError::transcription("Failed to calculate the spectrogram for some reason.");
    case -6:
      return CoreError::transcription("Failed to run the encoder.");
    case -8:
    case -9:
      return CoreError::transcription("Failed to run the decoder.");
    default:
      return CoreError::transcription(
          fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code));
  }
}

// Takes one segment, which the run settings make a single word, with times in hundredths of a
// second: 123 becomes 1.23 s.
std::optional<Word> segment_word(std::string_view raw, std::int64_t t0, std::int64_t t1) {
  std::string decoded = text::lossy_utf8(raw);
  std::string_view trimmed = unicode::trim_white_space(decoded);
  // Must precede the bracket test, as front() and back() are undefined on an empty view.
  if (trimmed.empty()) return std::nullopt;
  // Drops sound notes such as "[BLANK_AUDIO]" or "(music)". Both ends must match, so "(so" stays a
  // word.
  if ((trimmed.front() == '(' && trimmed.back() == ')') || (trimmed.front() == '[' && trimmed.back() == ']'))
    return std::nullopt;
  Word word;
  // Copied because `trimmed` only points into the local `decoded`.
  word.text = std::string(trimmed);
  word.start = static_cast<double>(t0) / 100.0;
  word.end = static_cast<double>(t1) / 100.0;
  // Keeps end >= start: a segment from 1.50 to 1.40 becomes a word of no length at 1.50.
  if (word.end < word.start) word.end = word.start;
  return word;
}

}  // namespace detail

CoreResult<Transcript> run_whisper(const std::filesystem::path& model, std::span<const float> samples,
                                   const LocalTranscribeOptions& options) {
  std::error_code ec;
  // The error_code form reports a failed lookup through `ec` instead of throwing.
  auto status = std::filesystem::status(model, ec);
  if (ec || !std::filesystem::is_regular_file(status))
    return std::unexpected(
        CoreError::transcription(fmt::format("whisper model not found at {}", text::path_text(model))));

  // Comes after the lookup of the model, so a missing model is an error even for empty sound, but
  // before anything is loaded.
  if (samples.empty()) return Transcript{};
  // Whisper counts samples in an int; at its 16 kHz this allows about 37 hours.
  if (samples.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(
        CoreError::invalid(fmt::format("audio too long: {} samples, at most {} in one run", samples.size(), INT_MAX)));

  install_whisper_log_bridge();

  auto model_path = without_nul(model.native());
  if (!model_path) return std::unexpected(model_path.error());
  std::optional<std::string> requested_language;
  if (options.language) {
    auto checked = without_nul(*options.language);
    if (!checked) return std::unexpected(checked.error());
    requested_language = *checked;
  }

  // The recogniser's loader stops the process on some damaged files, and its operators on the
  // file types they cannot run: it only sees sound files it can run.
  if (auto sound = check_model_file(model); !sound) {
    // The prefix tells an intact file of a type that can't be run from a damaged one, so the user
    // gets the fitting message.
    if (sound.error().starts_with(kUnrunnableFileType))
      return std::unexpected(CoreError::transcription(
          fmt::format("the speech model file uses a format this version can't run: {}", sound.error())));
    return std::unexpected(
        CoreError::transcription(fmt::format("the speech model file is damaged: {}", sound.error())));
  }

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = options.use_gpu;
  cparams.flash_attn = false;
  cparams.gpu_device = 0;
  // Word times come from `token_timestamps` below, not from DTW alignment.
  cparams.dtw_token_timestamps = false;
  cparams.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  cparams.dtw_n_top = -1;
  cparams.dtw_aheads = {0, nullptr};
  cparams.dtw_mem_size = 134217728;

  // Declared in this order so the state is always freed before its context.
  std::unique_ptr<whisper_context, ContextDeleter> context(
      whisper_init_from_file_with_params_no_state(model_path->c_str(), cparams));
  if (!context) return std::unexpected(CoreError::transcription(kNoContext));
  // The context was loaded without a state, so the run needs this one made for it.
  std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(context.get()));
  if (!state) return std::unexpected(CoreError::transcription(kNoContext));

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = detail::recogniser_threads(options.threads, ::sysconf(_SC_NPROCESSORS_ONLN));
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // These three work together: token times let whisper cut segments, a length limit of 1 makes it
  // cut as often as it can, and splitting on words keeps it from cutting inside one. segment_word
  // depends on getting one word at a time.
  params.token_timestamps = true;
  params.max_len = 1;
  params.split_on_word = true;
  const bool multilingual = whisper_is_multilingual(context.get()) != 0;
  // Whisper keeps only the pointer taken below, so this string must live until the run has
  // returned.
  const std::string language = detail::recogniser_language(multilingual, requested_language);
  params.language = language.c_str();
  // The caller's, borrowed until the run has returned.
  if (options.progress) {
    params.progress_callback = progress_hook;
    params.progress_callback_user_data = const_cast<Progress*>(&options.progress);
  }

  int result =
      whisper_full_with_state(context.get(), state.get(), params, samples.data(), static_cast<int>(samples.size()));
  // A failed run gives no partial transcript, even if some segments were finished.
  if (result != 0) return std::unexpected(detail::run_error(result));

  Transcript transcript;
  for (int i = 0; i < whisper_full_n_segments_from_state(state.get()); ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    // Checked first because a string_view can't be made from a null pointer.
    if (!text) return std::unexpected(CoreError::transcription("Whisper returned a null pointer."));
    auto word = detail::segment_word(text, whisper_full_get_segment_t0_from_state(state.get(), i),
                                     whisper_full_get_segment_t1_from_state(state.get(), i));
    // Blank and bracketed segments are skipped, so word indices need not match segment indices.
    if (word) transcript.words.push_back(std::move(*word));
  }

  if (language.empty() || language == "auto") {  // both ask the recogniser to detect it
    // The detected id is known only after the run. If it has no name, the transcript's language
    // stays unset rather than becoming "auto".
    const char* detected = whisper_lang_str(whisper_full_lang_id_from_state(state.get()));
    if (detected && *detected) transcript.language = detected;
  } else {
    transcript.language = language;
  }
  return transcript;
}

CoreResult<Transcript> transcribe_local(const std::filesystem::path& model, const std::filesystem::path& wav,
                                        const LocalTranscribeOptions& options) {
  // The sound is read first, so an unreadable WAV file is reported before a missing model.
  auto samples = read_wav_samples(wav);
  if (!samples) return std::unexpected(samples.error());
  return run_whisper(model, *samples, options);
}

}  // namespace kb::speech
