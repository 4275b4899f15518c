/*
 * Fixes the format to gzip tar and the top folder to the one accepted name before calling the
 * shared unpacker, so callers choose only paths and size limit; errors come back as text.
 */
#include "shell/updater/unpack.hpp"

#include "core/util/unpack.hpp"

namespace kb::updater {

std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination, const UnpackLimits& limits) {
  auto unpacked = unpack({.archive = archive,
                          .destination = destination,
                          .format = ArchiveFormat::tar_gz,
                          .top_folder = kArchiveTopFolder,
                          .max_bytes = limits.max_bytes});
  if (!unpacked) return std::unexpected(unpacked.error().text);
  return {};
}

}  // namespace kb::updater
