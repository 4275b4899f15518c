// preview_source: the file the clip editor plays — the project's own source, made readable for
// the web view, or a preview proxy encoded once per project and reused.
#pragma once

#include <expected>
#include <string>

#include "desktop/app.hpp"

namespace kb {

inline constexpr const char* kSourceMissing = "The source video is missing. Was it moved or deleted?";

// The task body; the encode runs on the blocking pool. Answer: the path to play as text.
std::expected<std::string, std::string> preview_source(App& app, const std::string& project_dir,
                                                       const std::string& input, bool proxy);

}  // namespace kb
