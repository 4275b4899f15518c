// The transcript of an analysis, made when the project folder holds none: in the cloud when the
// job was given a transcriber, else on this device. Either way it is written to the folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/transcript/transcript.hpp"
#include "desktop/pipeline/analysis.hpp"

namespace kb {

// `dir` is the project folder inside the data folder `data`; `source` the canonical video.
// Progress goes to the request's job.
std::expected<Transcript, std::string> make_transcript(EventSink& events, const AnalysisRequest& request,
                                                       const AnalysisContext& context,
                                                       const std::filesystem::path& data,
                                                       const std::filesystem::path& dir,
                                                       const std::filesystem::path& source);

}  // namespace kb
