/*
 * Takes a project's turn for analysis, reads what an earlier run left, probes the source, and
 * produces the transcript, clip list and thumbnail behind the job's answer. The stored read and
 * the thumbnail run on threads of their own and refer to the caller's folder without copying it,
 * so it must outlive them. StoredWork carries the transcript to transcript_of and the clips to
 * project_clips, where clips_found decides whether the list must still be written.
 */
#include "desktop/pipeline/analysis_steps.hpp"

#include <span>
#include <utility>

#include "core/clips/heuristic.hpp"
#include "core/media/thumbnail.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/jobs.hpp"
#include "desktop/pipeline/clip_files.hpp"
#include "desktop/pipeline/progress.hpp"
#include "desktop/pipeline/project_record.hpp"
#include "desktop/pipeline/temporaries.hpp"
#include "desktop/pipeline/transcribe.hpp"

namespace kb::analysis {

namespace fs = std::filesystem;

namespace {

// How the job words the engine's failures: a source without sound in its own sentence.
std::string job_text(const CoreError& error) {
  if (error.kind == CoreError::Kind::NoAudioStream) return "this video has no audio track to transcribe";
  return error.display();
}

// "clips.json" as stored, else a list found now (`found` then set).
ClipList first_clip_list(const files::Folder& project, std::span<const Word> words, bool& found) {
  // An unreadable or malformed file counts as none, so project_clips later writes the newly found
  // list over it.
  if (auto stored = read_clip_file(project, "clips.json")) return std::move(*stored);
  found = true;
  return find_clips_heuristic(words, ClipSearchSettings{});
}

}  // namespace

std::expected<ProjectJobs::Entry, std::string> begin_analysis(const PipelineParts& parts, const std::string& job,
                                                              const files::Folder& project) {
  // Registered only for the wait: the page may cancel a job that waits, not one at work.
  std::optional<JobRegistration> registration(std::in_place, parts.jobs, job);
  const std::stop_token cancel = registration->cancel();
  ProjectJobs::WaitOptions wait{[&] { emit_progress(parts.events, job, Stage::waiting, std::nullopt, 0.0); }, cancel};
  auto at_work = parts.state.project_jobs.begin(
      project, ProjectJob::analysis, [&] { remove_stale_temporaries(project); }, wait);
  // Ended before the token is checked, so a cancel that came just as the turn was won is still
  // seen. Returning then drops at_work, and the turn with it.
  registration.reset();
  if (!at_work) return std::unexpected(std::move(at_work.error()));
  if (cancel.stop_requested()) return std::unexpected(std::string("cancelled"));
  return std::move(*at_work);
}

StoredRead read_stored_work(const files::Folder& project) {
  std::promise<bool> transcript_read;
  StoredRead read;
  read.transcript_stored = transcript_read.get_future();
  // This must be launch::async: the job waits on transcript_stored before it asks for the work,
  // and a deferred task would not have started by then. If the job returns early, the future's
  // destructor waits for the thread, which keeps `project` valid.
  read.work = std::async(std::launch::async, [&project, transcript_read = std::move(transcript_read)]() mutable {
    StoredWork work;
    work.transcript = load_transcript_file(project, "transcript.json");
    transcript_read.set_value(work.transcript.has_value());
    if (work.transcript) work.clips = first_clip_list(project, work.transcript->words, work.clips_found);
    return work;
  });
  return read;
}

std::expected<MediaInfo, std::string> probe_source(const FfmpegTools& tools, const fs::path& source) {
  auto media = probe_video(tools.ffprobe, source);
  if (!media) return std::unexpected(job_text(media.error()));
  // The probe can succeed on a silent video, so both cases go through job_text and read the same.
  if (!media->has_audio) return std::unexpected(job_text(CoreError::no_audio_stream()));
  return std::move(*media);
}

void ThumbnailMaking::begin() {
  // When a usable thumbnail is already there, made_ stays invalid, and that is how take_back knows
  // not to delete an earlier run's picture.
  if (std::exchange(begun_, true) || usable_thumbnail(project_, kThumbnail)) return;
  made_ = std::async(std::launch::async, [&tools = tools_, &source = source_, &project = project_,
                                          duration = media_.duration, square = media_.square_pixels] {
    if (auto made = make_thumbnail(tools.ffmpeg, source, project, kThumbnail, duration, square); !made)
      log::app()->warn("thumbnail failed error={}", made.error().display());
  });
}

void ThumbnailMaking::take_back() {
  if (!made_.valid()) return;
  // Removing before FFmpeg is done could let the file appear afterwards. Unlike get, wait does not
  // rethrow, so the removal is reached even if the thread threw.
  made_.wait();
  (void)project_.remove(kThumbnail);
}

void ThumbnailMaking::finish() {
  if (made_.valid()) made_.get();
}

fs::path ThumbnailMaking::usable() const {
  return usable_thumbnail(project_, kThumbnail) ? project_.path_of(kThumbnail) : fs::path{};
}

std::expected<Transcript, std::string> transcript_of(EventSink& events, const AnalysisRequest& request,
                                                     const AnalysisContext& context, const files::Folder& project,
                                                     const fs::path& source, const MediaInfo& media,
                                                     std::optional<Transcript> stored) {
  if (stored) return std::move(*stored);
  // An audio duration of 0 falls back to the whole file's: 58.5 of 60 seconds gives 58.5, but 0 of
  // 60 gives 60.
  const double sound_seconds = media.audio_duration > 0 ? media.audio_duration : media.duration;
  return make_transcript(events, request, context, project, source, sound_seconds);
}

std::expected<ClipList, std::string> project_clips(EventSink& events, const std::string& job,
                                                   const files::Folder& project, const Transcript& transcript,
                                                   StoredWork work) {
  if (!work.clips) work.clips = first_clip_list(project, transcript.words, work.clips_found);
  // A list read from "clips.json" skips both the write and the progress events.
  if (work.clips_found) {
    emit_progress(events, job, Stage::find_clips, std::nullopt, 0.0);
    if (auto written = write_clips_file(project, "clips.json", *work.clips); !written)
      return std::unexpected(files::no_space(written.error()) ? std::string(kNoSpaceToPrepare) : written.error());
    emit_progress(events, job, Stage::find_clips, std::nullopt, 1.0);
  }
  // The user's own list wins when there is one.
  return read_clip_file(project, "clips-active.json").value_or(std::move(*work.clips));
}

OpenedProject opened_project(const files::Folder& project, std::string title, const fs::path& source,
                             const MediaInfo& media, const Transcript& transcript, ClipList clips) {
  OpenedProject opened;
  // The folder's name is the id, the same one analysis_job looks up the library row with.
  opened.project_id = text::path_text(project.path().filename());
  opened.title = std::move(title);
  opened.project_dir = project.path();
  opened.input = source;
  opened.media = media;
  opened.language = transcript.language;
  opened.word_count = transcript.words.size();
  opened.clips = std::move(clips);
  return opened;
}

}  // namespace kb::analysis
