/*
 * Derives a stable id for a source video from where it is and what state it is in. identify_source
 * resolves the path, checks the file type, reads size and modification time, and hands all three
 * to project_id_for. Moving the file or changing its size or time therefore gives another id, and
 * with it another project.
 */
#include "desktop/pipeline/source_identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/media/video_file.hpp"
#include "core/util/sha256.hpp"
#include "core/util/text.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// The byte order is fixed by shifting, so the id does not depend on the machine: 258 becomes 02 01
// and six zero bytes.
void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string project_id_for(const fs::path& canonical, std::uint64_t size, std::uint64_t mtime_seconds) {
  // Both numbers always take 8 bytes, so the digest input ends in exactly 16 bytes after the path
  // and needs no separator.
  std::string numbers;
  append_u64_le(numbers, size);
  append_u64_le(numbers, mtime_seconds);
  Sha256 digest;
  digest.update(text::path_text(canonical)).update(numbers);
  return hex_prefix(digest.finish(), 8);
}

std::expected<SourceIdentity, std::string> identify_source(const fs::path& input) {
  if (input.empty()) return std::unexpected(kNoSource);
  // A file that is gone, or a folder on its path that is: the page picked it a while ago.
  auto gone = [](int error) { return error == ENOENT || error == ENOTDIR; };
  std::error_code ec;
  // Resolving links first gives one video the same id whichever link it was picked through.
  fs::path source = fs::canonical(input, ec);
  if (ec) {
    if (gone(ec.value())) return std::unexpected(kSourceMissing);
    return std::unexpected(fmt::format("{}: {}", text::echo(text::path_text(input)), text::os_error(ec.value())));
  }
  if (!is_video_file(source)) return std::unexpected(std::string("unsupported file type; use MP4, MOV, MKV or WEBM"));
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    // Saved at once, since later calls may change errno.
    const int error = errno;
    if (gone(error)) return std::unexpected(kSourceMissing);
    return std::unexpected(fmt::format("{}: {}", text::path_text(source), text::os_error(error)));
  }
  // A time before 1970 counts as 0, as a negative value would turn into a huge unsigned one.
  std::uint64_t mtime = info.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(info.st_mtim.tv_sec) : 0;
  // Must come before the return, which moves the path away.
  std::string id = project_id_for(source, static_cast<std::uint64_t>(info.st_size), mtime);
  return SourceIdentity{std::move(source), std::move(id)};
}

}  // namespace kb
