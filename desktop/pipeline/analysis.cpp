#include "desktop/pipeline/analysis.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/library/library.hpp"
#include "core/media/tools.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/clock.hpp"
#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "desktop/ai/endpoints.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/models/whisper_models.hpp"
#include "desktop/pipeline/analysis_steps.hpp"
#include "desktop/pipeline/library_access.hpp"
#include "desktop/pipeline/project_record.hpp"
#include "desktop/pipeline/tools_state.hpp"

namespace kb {

namespace fs = std::filesystem;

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
  auto identity = identify_source(request.input);
  if (!identity) return std::unexpected(identity.error());
  const fs::path& source = identity->source;

  // The project folder, taken once: everything the job reads and writes is reached through it,
  // so a folder renamed away and replaced by a link meanwhile is never written through.
  auto held = parts.data.project(identity->id, true);
  if (!held) return std::unexpected(held.error());
  const files::Folder& project = *held;
  auto at_work = analysis::begin_analysis(parts, request.job, project);
  if (!at_work) return std::unexpected(std::move(at_work.error()));

  // What an earlier run stored is read, and the first clip list of a stored transcript found,
  // while FFmpeg probes the source. Nothing is written or announced before the probe succeeds.
  analysis::StoredRead stored = analysis::read_stored_work(project);
  auto media = analysis::probe_source(context.tools, source);
  if (!media) return std::unexpected(media.error());

  // The thumbnail needs only the probe, so FFmpeg makes it while the clips are found and the
  // title is looked up: at once when the transcript is stored, else once it is made.
  analysis::ThumbnailMaking thumbnail(context.tools, source, project, *media);
  if (stored.transcript_stored.get()) thumbnail.begin();
  analysis::StoredWork work = stored.work.get();
  auto transcript =
      analysis::transcript_of(parts.events, request, context, project, source, *media, std::move(work.transcript));
  if (!transcript) return std::unexpected(transcript.error());
  thumbnail.begin();

  auto clips = analysis::project_clips(parts.events, request.job, project, *transcript, std::move(work));
  if (!clips) return thumbnail.take_back(), std::unexpected(clips.error());

  // The title: the one asked for, else the stored one, else the file's name.
  const std::string project_id = text::path_text(project.path().filename());
  auto row = stored_project(parts.state.library_db, parts.data_dir, project_id);
  std::string title = project_title(request.title, row, source);
  thumbnail.finish();

  OpenedProject opened =
      analysis::opened_project(project, std::move(title), source, *media, *transcript, std::move(*clips));
  // The library row, written once the answer is complete.
  record_project(
      parts.state.library_db, parts.data_dir,
      project_row(opened, request.source_url, row, thumbnail.usable(), static_cast<std::int64_t>(unix_now())));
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
