// Unpacks a verified update archive (gzip-compressed tar) into a fresh folder with the one
// unpacker: only regular files and folders below the one top folder "kettlebrim/" are taken;
// anything else refuses the whole archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kb::updater {

inline constexpr const char* kArchiveTopFolder = "kettlebrim";

struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // total of the files' contents
};

// Writes the contents of "kettlebrim/" into `destination` (an existing, empty folder). Files
// with any execute bit become 0755, other files 0644, folders 0755; owners, ACLs, extended
// attributes and file flags are not restored. On failure `destination` may hold a part of the
// archive: the caller removes it.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination,
                                                const UnpackLimits& limits = {});

}  // namespace kb::updater
