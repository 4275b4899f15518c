#include "desktop/pipeline/analysis.hpp"

#include <exception>
#include <future>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clips/heuristic.hpp"
#include "core/library/library.hpp"
#include "core/media/thumbnail.hpp"
#include "core/media/tools.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/clock.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/ai/endpoints.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/foundation/jobs.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/models/whisper_models.hpp"
#include "desktop/pipeline/clip_files.hpp"
#include "desktop/pipeline/library_access.hpp"
#include "desktop/pipeline/progress.hpp"
#include "desktop/pipeline/project_record.hpp"
#include "desktop/pipeline/temporaries.hpp"
#include "desktop/pipeline/tools_state.hpp"
#include "desktop/pipeline/transcribe.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// What a project folder already held: its transcript and, for a stored transcript, the first
// clip list (read, or found now and still to be written).
struct StoredWork {
  std::optional<Transcript> transcript;
  std::optional<ClipList> clips;
  bool clips_found = false;
};

// How the job words the engine's failures: a source without sound in its own sentence.
std::string job_text(const CoreError& error) {
  if (error.kind == CoreError::Kind::NoAudioStream) return "this video has no audio track to transcribe";
  return error.display();
}

// "clips.json" as stored, else a list found now (`found` then set).
ClipList first_clip_list(const files::Folder& project, std::span<const Word> words, bool& found) {
  if (auto stored = read_clip_file(project, "clips.json")) return std::move(*stored);
  found = true;
  return find_clips_heuristic(words, ClipSearchSettings{});
}

}  // namespace

json::Json write_opened_project(const OpenedProject& project) {
  json::Json out = json::Json::object();
  out["project_id"] = project.project_id;
  out["title"] = project.title;
  out["project_dir"] = text::path_text(project.project_dir);
  out["input"] = text::path_text(project.input);
  out["media"] = write_media_info(project.media);
  out["language"] = project.language ? json::Json(*project.language) : json::Json(nullptr);
  out["word_count"] = project.word_count;
  out["clips"] = write_clips_field(project.clips);
  return out;
}

std::expected<OpenedProject, std::string> analysis_job(const PipelineParts& parts, const AnalysisRequest& request,
                                                       const AnalysisContext& context) {
  const FfmpegTools& tools = context.tools;
  const std::string& job = request.job;
  // The source and the project id derived from it.
  auto identity = identify_source(request.input);
  if (!identity) return std::unexpected(identity.error());
  const fs::path& source = identity->source;

  // The project folder, taken once: everything the job reads and writes is reached through it,
  // so a folder renamed away and replaced by a link meanwhile is never written through.
  auto held = parts.data.project(identity->id, true);
  if (!held) return std::unexpected(held.error());
  const files::Folder& project = *held;
  const fs::path dir = project.path();
  // One analysis of a project at a time, in any process (they share its files); a job alone in
  // the project clears what killed runs left behind. The wait for another one is announced and
  // can be cancelled, since that one may be hung; once the project is ours the job runs to its end.
  std::optional<JobRegistration> registration(std::in_place, parts.jobs, job);
  const std::stop_token cancel = registration->cancel();
  ProjectJobs::Wait wait{[&] { emit_progress(parts.events, job, Stage::waiting, std::nullopt, 0.0); }, cancel};
  auto at_work = parts.state.project_jobs.begin(
      project, ProjectJob::analysis, [&] { remove_stale_temporaries(project); }, wait);
  registration.reset();
  if (!at_work) return std::unexpected(std::move(at_work.error()));
  if (cancel.stop_requested()) return std::unexpected(std::string("cancelled"));

  // What an earlier run stored is read, and the first clip list of a stored transcript found,
  // while FFmpeg probes the source. Nothing is written or announced before the probe succeeds.
  std::promise<bool> transcript_read;
  auto transcript_stored = transcript_read.get_future();
  auto stored = std::async(std::launch::async, [&] {
    StoredWork work;
    work.transcript = load_transcript_file(project, "transcript.json");
    transcript_read.set_value(work.transcript.has_value());
    if (work.transcript) work.clips = first_clip_list(project, work.transcript->words, work.clips_found);
    return work;
  });

  // The probe; a source without sound cannot have been transcribed by us.
  auto media = probe_video(tools.ffprobe, source);
  if (!media) return std::unexpected(job_text(media.error()));
  if (!media->has_audio) return std::unexpected(job_text(CoreError::no_audio_stream()));

  // The thumbnail needs only the probe, so FFmpeg makes it while the clips are found and the
  // title is looked up: at once when the transcript is stored, else once it is made. A later
  // failure takes back a thumbnail made here, as if it had never started.
  static constexpr std::string_view kThumbnail = "thumbnail.jpg";
  const fs::path thumbnail = project.path_of(kThumbnail);
  std::future<void> thumbnail_made;
  bool thumbnail_begun = false;
  auto begin_thumbnail = [&] {
    if (std::exchange(thumbnail_begun, true) || usable_thumbnail(project, kThumbnail)) return;
    thumbnail_made = std::async(
        std::launch::async, [&tools, &source, &project, duration = media->duration, square = media->square_pixels] {
          if (auto made = make_thumbnail(tools.ffmpeg, source, project, kThumbnail, duration, square); !made)
            log::app()->warn("thumbnail failed error={}", made.error().display());
        });
  };
  auto fail = [&](std::string error) -> std::expected<OpenedProject, std::string> {
    if (thumbnail_made.valid()) {
      thumbnail_made.wait();
      (void)project.remove(kThumbnail);
    }
    return std::unexpected(std::move(error));
  };
  if (transcript_stored.get()) begin_thumbnail();
  StoredWork work = stored.get();

  // The transcript, made once.
  std::optional<Transcript> transcript = std::move(work.transcript);
  if (!transcript) {
    const double sound_seconds = media->audio_duration > 0 ? media->audio_duration : media->duration;
    auto made = make_transcript(parts.events, request, context, project, source, sound_seconds);
    if (!made) return std::unexpected(made.error());
    transcript = std::move(*made);
  }
  begin_thumbnail();

  // The first clip list, found once.
  if (!work.clips) work.clips = first_clip_list(project, transcript->words, work.clips_found);
  if (work.clips_found) {
    emit_progress(parts.events, job, Stage::find_clips, std::nullopt, 0.0);
    if (auto written = write_clips_file(project, "clips.json", *work.clips); !written)
      return fail(files::no_space(written.error()) ? std::string(kNoSpaceToPrepare) : written.error());
    emit_progress(parts.events, job, Stage::find_clips, std::nullopt, 1.0);
  }

  // The user's own list wins when there is one.
  ClipList clips = read_clip_file(project, "clips-active.json").value_or(std::move(*work.clips));

  // The title: the one asked for, else the stored one, else the file's name.
  std::string project_id = text::path_text(dir.filename());
  auto row = stored_project(parts.state.library_db, parts.data_dir, project_id);
  std::string title = project_title(request.title, row, source);

  // The thumbnail, made once; the project is usable without one.
  if (thumbnail_made.valid()) thumbnail_made.get();

  OpenedProject opened;
  opened.project_id = project_id;
  opened.title = title;
  opened.project_dir = dir;
  opened.input = source;
  opened.media = *media;
  opened.language = transcript->language;
  opened.word_count = transcript->words.size();
  opened.clips = std::move(clips);

  // The library row, written once the answer is complete.
  record_project(
      parts.state.library_db, parts.data_dir,
      project_row(opened, request.source_url, row, usable_thumbnail(project, kThumbnail) ? thumbnail : fs::path{},
                  static_cast<std::int64_t>(unix_now())));
  return opened;
}

std::expected<OpenedProject, std::string> start_analysis(const PipelineParts& parts, SecretStore& secrets,
                                                         const AnalysisRequest& request) {
  auto tools = ffmpeg_tools(parts.state);
  if (!tools) return std::unexpected(tools.error());
  auto models = models_dir(parts.data_dir);
  if (!models) return std::unexpected(models.error());
  // Looked up even when a stored transcript makes the model unnecessary.
  auto model = whisper_model_by_id(request.model);
  if (!model) return std::unexpected(model.error());
  AnalysisContext context{*tools, *models / model->file, std::nullopt};
  if (request.cloud.value_or(false)) {
    auto key = parts.runtime.blocking([&] { return load_api_key(secrets, Provider::openai); });
    if (!key) return std::unexpected(key.error());
    if (key->empty())
      return std::unexpected(std::string("Add your OpenAI API key in Settings to transcribe in the cloud."));
    auto endpoints = provider_endpoints();
    context.cloud = new_cloud_transcriber(std::move(*key));
    context.cloud->base_url = endpoints.base(Provider::openai);
    context.cloud->limits = endpoints;
  }
  try {
    return parts.runtime.blocking([&] { return analysis_job(parts, request, context); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<OpenedProject, std::string> open_project(const PipelineParts& parts, SecretStore& secrets,
                                                       const std::string& job, const std::string& id,
                                                       const std::string& model) {
  auto row = with_library(parts.state.library_db, parts.data_dir,
                          [&](library::Connection& db) { return library::get_project(db, id); });
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("This project no longer exists."));
  const library::Project& project = **row;
  if (!files::is_regular_file(project.source_path))
    return std::unexpected(fmt::format("The original video was moved or deleted ({}). Import it again to continue.",
                                       text::path_text(project.source_path)));
  AnalysisRequest request;
  request.job = job;
  request.input = project.source_path.native();
  request.model = model;
  request.title = project.title;
  request.source_url = project.source_url;
  return start_analysis(parts, secrets, request);
}

}  // namespace kb
