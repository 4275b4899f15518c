// Which video a source is: its canonical path and the project id derived from it, so one video
// always opens the same project folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "desktop/foundation/project_dir.hpp"

namespace kb {

// A source video that was never given (kSourceMissing: one that is gone).
inline constexpr const char* kNoSource = "Choose a video file.";

struct SourceIdentity {
  std::filesystem::path source;  // canonical
  std::string id;
};

// The identity of a supported video file; the display text of the first failure otherwise: for
// an empty `input` kNoSource, for one that is not there kSourceMissing.
std::expected<SourceIdentity, std::string> identify_source(const std::filesystem::path& input);

// 16 hex digits: the first 8 bytes of SHA-256 over the canonical path (UTF-8, invalid bytes
// replaced), the size and the modification time (whole seconds), both u64 little-endian.
std::string project_id_for(const std::filesystem::path& canonical, std::uint64_t size, std::uint64_t mtime_seconds);

}  // namespace kb
