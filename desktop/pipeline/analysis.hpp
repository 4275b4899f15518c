// The analysis job: one video file in, one project out (transcript, first clip list, thumbnail,
// library row). It reuses what an earlier run left in the project folder. Its steps, the
// source's identity, the transcript's making and the project's record have their own files
// beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/ai/cloud_transcription.hpp"
#include "core/clips/clip.hpp"
#include "core/media/probe.hpp"
#include "core/util/json.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/pipeline/parts.hpp"
#include "desktop/pipeline/source_identity.hpp"

namespace kb {

struct AnalysisRequest {
  std::string job;
  std::string input;
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> title;
  std::optional<std::string> source_url;
  std::optional<bool> cloud;  // only true selects the cloud
};

struct OpenedProject {
  std::string project_id;
  std::string title;
  std::filesystem::path project_dir;
  std::filesystem::path input;
  MediaInfo media;
  std::optional<std::string> language;
  std::uint64_t word_count = 0;
  ClipList clips;
};

json::Json write_opened_project(const OpenedProject& project);

// The shared road of `analyze` and `open_project`: tools, model lookup, then the blocking job.
// The cloud's key is read from `secrets`.
std::expected<OpenedProject, std::string> start_analysis(const PipelineParts& parts, SecretStore& secrets,
                                                         const AnalysisRequest& request);

// What the job needs beyond the request, settled before it starts.
struct AnalysisContext {
  FfmpegTools tools;
  std::filesystem::path model_path;
  std::optional<CloudTranscriber> cloud;  // set when the cloud transcribes
};

// The blocking job itself (on the blocking pool).
std::expected<OpenedProject, std::string> analysis_job(const PipelineParts& parts, const AnalysisRequest& request,
                                                       const AnalysisContext& context);

// Reopens a project of the library from its stored source.
std::expected<OpenedProject, std::string> open_project(const PipelineParts& parts, SecretStore& secrets,
                                                       const std::string& job, const std::string& id,
                                                       const std::string& model);

}  // namespace kb

// The arguments of `analyze`.
template <>
struct kb::json::Record<kb::AnalysisRequest> {
  static constexpr std::string_view name = "AnalysisRequest";
  static constexpr auto fields =
      std::make_tuple(required("job", &AnalysisRequest::job), required("input", &AnalysisRequest::input),
                      required("model", &AnalysisRequest::model), field("language", &AnalysisRequest::language),
                      field("title", &AnalysisRequest::title), field("sourceUrl", &AnalysisRequest::source_url),
                      field("cloud", &AnalysisRequest::cloud));
};
