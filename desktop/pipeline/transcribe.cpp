#include "desktop/pipeline/transcribe.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/media/audio.hpp"
#include "core/speech/local_transcribe.hpp"
#include "core/speech/model_file.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "desktop/pipeline/progress.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// Chunks up, words back; the chunks stay for a retry when the service fails.
std::expected<Transcript, std::string> transcribe_in_cloud(EventSink& events, const AnalysisRequest& request,
                                                           const AnalysisContext& context, const files::Folder& dir,
                                                           const fs::path& source) {
  const std::string& job = request.job;
  constexpr std::string_view kChunkFolder = "cloud-audio";
  auto chunk_dir = dir.sub(kChunkFolder, true);
  if (!chunk_dir) return std::unexpected(chunk_dir.error());
  emit_progress(events, job, Stage::audio, std::nullopt, 0.0);
  auto chunks = split_audio_chunks(context.tools, source, *chunk_dir);
  if (!chunks && chunks.error().disk_full()) {
    // A full disk keeps no half of the chunks.
    (void)dir.remove_tree(kChunkFolder);
    return std::unexpected(std::string(kNoSpaceToPrepare));
  }
  if (!chunks) return std::unexpected(chunks.error().display());
  emit_progress(events, job, Stage::audio, std::nullopt, 1.0);
  emit_progress(events, job, Stage::transcribe, std::nullopt, 0.0);
  CloudTranscribeOptions options;
  options.language = request.language;
  options.progress = [&events, &job](double fraction) {
    emit_progress(events, job, Stage::transcribe, std::nullopt, fraction);
  };
  auto made = transcribe_cloud(*context.cloud, chunks->chunks, options);
  if (!made)
    return std::unexpected(
        fmt::format("OpenAI transcription failed: {} You can switch to on-device transcription in Settings.",
                    provider_error_display(made.error())));
  chunks->run.reset();
  (void)dir.remove_tree(kChunkFolder);
  if (made->words.empty()) return std::unexpected(std::string("No speech was found in this video."));
  if (auto written = write_transcript_file(dir, "transcript.json", *made); !written)
    return std::unexpected(files::no_space(written.error()) ? std::string(kNoSpaceToPrepare) : written.error());
  return std::move(*made);
}

std::expected<Transcript, std::string> transcribe_on_device(EventSink& events, const AnalysisRequest& request,
                                                            const AnalysisContext& context, const files::Folder& dir,
                                                            const fs::path& source, double sound_seconds) {
  const std::string& job = request.job;
  constexpr std::string_view wav = "audio.wav";
  // One an earlier run (or an earlier version, on a full disk) left is checked as a new one is,
  // through its descriptor, and extracted again when it fails: it is put in place over the
  // broken one.
  bool stored = false;
  if (auto held = dir.open_own(wav)) {
    stored = true;
    if (auto whole = check_extracted_audio(fmt::format("/proc/self/fd/{}", *held), sound_seconds); !whole) {
      log::app()->warn("stored sound refused, extracting it again error={}", whole.error().display());
      stored = false;
    }
    ::close(*held);
  }
  if (!stored) {
    emit_progress(events, job, Stage::audio, std::nullopt, 0.0);
    // The extraction checks its file before it is put in place: a full disk or a short file
    // never leaves an "audio.wav" every later run would trip over.
    if (auto extracted = extract_audio(context.tools.ffmpeg, source, dir, wav, sound_seconds); !extracted) {
      if (extracted.error().disk_full()) return std::unexpected(std::string(kNoSpaceToPrepare));
      return std::unexpected(extracted.error().display());
    }
    emit_progress(events, job, Stage::audio, std::nullopt, 1.0);
  }
  // Checked after the extraction, so a later run with the model present reuses the audio.
  if (!files::is_regular_file(context.model_path))
    return std::unexpected(std::string("the selected transcription model is not downloaded yet"));
  // A damaged model is no longer listed as installed, so the page downloads it before the
  // next analysis.
  if (auto sound = speech::check_model_file(context.model_path); !sound) {
    log::app()->warn("speech model refused model={} error={}", request.model, sound.error());
    if (sound.error().starts_with(speech::kUnrunnableFileType))
      return std::unexpected(fmt::format(
          "The speech model \"{}\" uses a format this version can't run. Start the analysis again to download it "
          "again.",
          request.model));
    return std::unexpected(fmt::format(
        "The speech model \"{}\" is damaged. Start the analysis again to download it again.", request.model));
  }
  speech::LocalTranscribeOptions options;
  options.language = request.language;
  options.use_gpu = true;
  options.progress = [&events, &job](double fraction) {
    emit_progress(events, job, Stage::transcribe, std::nullopt, fraction);
  };
  // The sound is read through a descriptor of the file in the held folder, never by its path.
  auto sound = dir.open_own(wav);
  if (!sound) return std::unexpected(sound.error());
  const std::string sound_path = fmt::format("/proc/self/fd/{}", *sound);
  auto made = speech::transcribe_local(context.model_path, sound_path, options);
  ::close(*sound);
  if (!made) return std::unexpected(made.error().display());
  if (auto written = write_transcript_file(dir, "transcript.json", *made); !written)
    return std::unexpected(files::no_space(written.error()) ? std::string(kNoSpaceToPrepare) : written.error());
  (void)dir.remove(wav);
  return std::move(*made);
}

}  // namespace

std::expected<Transcript, std::string> make_transcript(EventSink& events, const AnalysisRequest& request,
                                                       const AnalysisContext& context, const files::Folder& dir,
                                                       const fs::path& source, double sound_seconds) {
  if (context.cloud) return transcribe_in_cloud(events, request, context, dir, source);
  return transcribe_on_device(events, request, context, dir, source, sound_seconds);
}

}  // namespace kb
