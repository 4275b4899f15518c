// The transcript of an analysis, made when the project folder holds none: in the cloud when the
// job was given a transcriber, else on this device. Either way it is written to the folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/transcript/transcript.hpp"
#include "desktop/pipeline/analysis.hpp"

namespace kb {

// The text of a full disk while the sound is made ready.
inline constexpr std::string_view kNoSpaceToPrepare =
    "There isn't enough free space to prepare this video. Free up some space and try again.";

// `dir` is the project folder the job holds (everything is written through it); `source` the canonical video, whose
// sound lasts `sound_seconds` as probed (0 when unknown). Progress goes to the request's job.
std::expected<Transcript, std::string> make_transcript(EventSink& events, const AnalysisRequest& request,
                                                       const AnalysisContext& context, const files::Folder& dir,
                                                       const std::filesystem::path& source, double sound_seconds);

}  // namespace kb
