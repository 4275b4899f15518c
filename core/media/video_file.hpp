// Which file names the system accepts as video sources.
#pragma once

#include <filesystem>

namespace kb {

// True when the last component's extension (ASCII case ignored) is mp4, mov, mkv, m4v or webm.
bool is_video_file(const std::filesystem::path& path);

}  // namespace kb
