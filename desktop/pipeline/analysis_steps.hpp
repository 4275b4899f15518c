// The steps of the analysis job, in the order it takes them; each works on the project folder
// the job holds, so each can be run on its own.
#pragma once

#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "core/clips/clip.hpp"
#include "core/media/probe.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/files.hpp"
#include "desktop/foundation/events.hpp"
#include "desktop/pipeline/analysis.hpp"
#include "desktop/pipeline/parts.hpp"
#include "desktop/pipeline/project_jobs.hpp"

namespace kb::analysis {

inline constexpr std::string_view kThumbnail = "thumbnail.jpg";

// Begins the analysis `job` in `project`: one analysis of a project at a time, in any process
// (they share its files); a job alone in the project clears what killed runs left behind. The
// wait for another one is announced (stage "waiting") and can be cancelled through the job's
// registration, since that one may be hung; once the project is ours the job runs to its end.
std::expected<ProjectJobs::Entry, std::string> begin_analysis(const PipelineParts& parts, const std::string& job,
                                                              const files::Folder& project);

// What a project folder already held: its transcript and, for a stored transcript, the first
// clip list (read, or found now and still to be written).
struct StoredWork {
  std::optional<Transcript> transcript;
  std::optional<ClipList> clips;
  bool clips_found = false;
};

// What an earlier run stored, read on a thread of its own: `transcript_stored` is ready as soon
// as the transcript is read (whether there is one), `work` once the first clip list is there too.
struct StoredRead {
  std::future<bool> transcript_stored;
  std::future<StoredWork> work;
};
StoredRead read_stored_work(const files::Folder& project);

// The probe of the source; a source without sound cannot have been transcribed by us.
std::expected<MediaInfo, std::string> probe_source(const FfmpegTools& tools, const std::filesystem::path& source);

// The project's thumbnail, made by FFmpeg beside the rest of the job. A usable one already there
// is kept.
class ThumbnailMaking {
 public:
  ThumbnailMaking(const FfmpegTools& tools, const std::filesystem::path& source, const files::Folder& project,
                  const MediaInfo& media)
      : tools_(tools), source_(source), project_(project), media_(media) {}
  ThumbnailMaking(const ThumbnailMaking&) = delete;
  ThumbnailMaking& operator=(const ThumbnailMaking&) = delete;

  // Starts it, the first time only.
  void begin();
  // Takes back a thumbnail begun here, as if it had never started (for a job that fails later).
  void take_back();
  // Waits for it; the project is usable without one.
  void finish();
  // The thumbnail's path when a usable one is there, else empty.
  std::filesystem::path usable() const;

 private:
  const FfmpegTools& tools_;
  const std::filesystem::path& source_;
  const files::Folder& project_;
  const MediaInfo& media_;
  bool begun_ = false;
  std::future<void> made_;
};

// The transcript, made once: the stored one when there is one, else one made now.
std::expected<Transcript, std::string> transcript_of(EventSink& events, const AnalysisRequest& request,
                                                     const AnalysisContext& context, const files::Folder& project,
                                                     const std::filesystem::path& source, const MediaInfo& media,
                                                     std::optional<Transcript> stored);

// The clips the project opens with: the user's own list ("clips-active.json") when there is one,
// else the first list. A first list found now (the stored one's, or found here when `work` has
// none) is written to "clips.json" first, announced as stage "find_clips" for `job`.
std::expected<ClipList, std::string> project_clips(EventSink& events, const std::string& job,
                                                   const files::Folder& project, const Transcript& transcript,
                                                   StoredWork work);

// The answer of the job.
OpenedProject opened_project(const files::Folder& project, std::string title, const std::filesystem::path& source,
                             const MediaInfo& media, const Transcript& transcript, ClipList clips);

}  // namespace kb::analysis
