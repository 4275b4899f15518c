#include "shell/updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fmt/format.h>

namespace kb::updater {

namespace fs = std::filesystem;

namespace {

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// The entry's path below the top folder ("" for the top folder itself), or an error.
std::expected<std::string, std::string> inner_path(std::string_view name) {
  std::string_view top = kArchiveTopFolder;
  if (name.empty() || name.front() == '/') return std::unexpected(fmt::format("absolute path `{}` in the archive", name));
  if (!name.starts_with(top) || (name.size() > top.size() && name[top.size()] != '/'))
    return std::unexpected(fmt::format("`{}` lies outside the archive's top folder", name));
  std::string_view rest = name.substr(top.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view scan = rest;
  while (!scan.empty()) {
    auto slash = scan.find('/');
    auto part = scan.substr(0, slash);
    if (part == ".." || part == "." || part.empty()) return std::unexpected(fmt::format("unsafe path `{}` in the archive", name));
    if (slash == std::string_view::npos) break;
    scan.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

}  // namespace

std::expected<void, std::string> unpack_archive(const fs::path& archive_path, const fs::path& destination,
                                                const UnpackLimits& limits) {
  std::unique_ptr<archive, ReaderFree> in(archive_read_new());
  std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected("could not start unpacking");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Nothing beyond contents and our own modes: no owner, ACL, extended attribute or file flag.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(error_of(in.get()));

  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(error_of(in.get()));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    // The names are checked here, before the destination is joined in: the path libarchive
    // writes is then always absolute and always inside `destination`.
    auto rel = inner_path(name);
    if (!rel) return std::unexpected(rel.error());
    auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return std::unexpected(fmt::format("`{}` is neither a file nor a folder", name));
    if (rel->empty()) {
      if (type != AE_IFDIR) return std::unexpected("the archive's top folder is a file");
      continue;
    }
    if (type == AE_IFREG) {
      auto size = archive_entry_size(entry);
      if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_bytes - total)
        return std::unexpected("the archive unpacks to more than the size limit");
    }
    fs::path target = destination / *rel;
    archive_entry_set_pathname(entry, target.c_str());
    mode_t mode = type == AE_IFDIR ? 0755 : ((archive_entry_perm(entry) & 0111) ? 0755 : 0644);
    archive_entry_set_perm(entry, mode);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return std::unexpected(error_of(out.get()));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return std::unexpected(error_of(in.get()));
        // Counted as written: sparse holes and a lying header size are both covered.
        std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
        if (end > limits.max_bytes - total) return std::unexpected("the archive unpacks to more than the size limit");
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return std::unexpected(error_of(out.get()));
      }
      total += static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return std::unexpected(error_of(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(error_of(out.get()));
  return {};
}

}  // namespace kb::updater
