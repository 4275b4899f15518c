// preview_source: the file the clip editor plays — the project's own source, made readable for
// the web view, or a preview proxy encoded once per project and reused.
#pragma once

#include <expected>
#include <string>

#include "desktop/files/file_scope.hpp"
#include "desktop/pipeline/parts.hpp"
#include "desktop/pipeline/preview_gate.hpp"
#include "desktop/pipeline/source_identity.hpp"

namespace kb {

// The task body; the encode runs on the blocking pool, one per project through `previews`. The
// project's own source joins `scope`. Answer: the path to play as text.
std::expected<std::string, std::string> preview_source(const PipelineParts& parts, FileScope& scope,
                                                       PreviewGate& previews, const std::string& project_dir,
                                                       const std::string& input, bool proxy);

}  // namespace kb
