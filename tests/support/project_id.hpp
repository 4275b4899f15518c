#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "desktop/pipeline/source_identity.hpp"

namespace kb::test {

// The id an analysis gives the project of `video`, as the commands derive it.
inline std::string project_id_of(const std::filesystem::path& video) {
  auto canonical = std::filesystem::canonical(video);
  struct stat info {};
  ::stat(canonical.c_str(), &info);
  return kb::project_id_for(canonical, static_cast<std::uint64_t>(info.st_size),
                            static_cast<std::uint64_t>(info.st_mtim.tv_sec));
}

}  // namespace kb::test
