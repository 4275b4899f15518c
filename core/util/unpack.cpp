#include "core/util/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

using Kind = UnpackError::Kind;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::unexpected<UnpackError> failure(Kind kind, std::string text, std::string entry = {}) {
  return std::unexpected(UnpackError{kind, std::move(entry), std::move(text)});
}

std::unexpected<UnpackError> archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return failure(Kind::archive, text ? text : "unknown archive error");
}

// A failure to write an entry, said plainly: libarchive's own text names the destination's full
// path (a staging folder the user never chose) and the whole entry name, however long.
std::unexpected<UnpackError> write_failure(archive* a, std::string_view rel) {
  int error = archive_errno(a);
  if (error == ENOSPC || error == EDQUOT) return failure(Kind::archive, "the disk is full", std::string(rel));
  std::string what =
      rel.empty() ? "could not write the unpacked files" : fmt::format("could not write `{}`", text::echo(rel));
  if (error > 0) what += ": " + text::os_error(error);
  return failure(Kind::archive, std::move(what), std::string(rel));
}

// The entry's path below the top folder ("" for the top folder itself), or why it is refused.
std::expected<std::string, UnpackError> inner_path(std::string_view name, std::string_view top) {
  if (name.empty() || name.front() == '/')
    return failure(Kind::unsafe_name, fmt::format("absolute path `{}` in the archive", text::echo(name)));
  std::string_view rest = name;
  if (!top.empty()) {
    if (!name.starts_with(top) || (name.size() > top.size() && name[top.size()] != '/'))
      return failure(Kind::unsafe_name, fmt::format("`{}` lies outside the archive's top folder", text::echo(name)));
    rest = name.substr(top.size());
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view scan = rest;
  while (!scan.empty()) {
    auto slash = scan.find('/');
    auto part = scan.substr(0, slash);
    if (part == ".." || part == "." || part.empty())
      return failure(Kind::unsafe_name, fmt::format("unsafe path `{}` in the archive", text::echo(name)));
    if (slash == std::string_view::npos) break;
    scan.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

}  // namespace

std::expected<void, UnpackError> unpack(const UnpackOptions& options) {
  // Entries are written below the folder's real path, so no link on the way can redirect them.
  std::error_code ec;
  fs::path root = fs::canonical(options.destination, ec);
  if (ec) return failure(Kind::archive, text::os_error(ec.value()));

  std::unique_ptr<archive, ReaderFree> in(archive_read_new());
  std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
  if (!in || !out) return failure(Kind::archive, "could not start unpacking");
  if (options.format == ArchiveFormat::zip) {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  // Nothing beyond contents and our own modes: no owner, ACL, extended attribute or file flag.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), options.archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    // A file that can't be opened is named by libarchive with its whole path: the number is enough.
    const char* said = archive_error_string(in.get());
    if (said && std::string_view(said).find(options.archive.native()) != std::string_view::npos)
      return failure(Kind::archive, "could not open the archive: " + text::os_error(archive_errno(in.get())));
    return archive_failure(in.get());
  }

  const std::uint64_t limit = options.max_bytes;
  const auto too_large = [] { return failure(Kind::too_large, "the archive unpacks to more than the size limit"); };
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return archive_failure(in.get());
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    // The names are checked here, before the destination is joined in: the path libarchive
    // writes is then always absolute and always inside `destination`.
    auto rel = inner_path(name, options.top_folder);
    if (!rel) return std::unexpected(rel.error());
    auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return failure(Kind::not_file_or_folder, fmt::format("`{}` is neither a file nor a folder", text::echo(name)),
                     *rel);
    if (rel->empty()) {
      if (type != AE_IFDIR) return failure(Kind::unsafe_name, "the archive's top folder is a file");
      continue;
    }
    auto stated = archive_entry_size(entry);
    if (type == AE_IFREG && (stated < 0 || static_cast<std::uint64_t>(stated) > limit - total)) return too_large();
    fs::path target = root / *rel;
    archive_entry_set_pathname(entry, target.c_str());
    mode_t mode = type == AE_IFDIR ? 0755 : ((archive_entry_perm(entry) & 0111) ? 0755 : 0644);
    archive_entry_set_perm(entry, mode);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return write_failure(out.get(), *rel);
    if (type == AE_IFREG) {
      std::uint64_t written = static_cast<std::uint64_t>(stated);
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return archive_failure(in.get());
        // Counted as written: sparse holes and a lying header size are both covered.
        std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
        if (offset < 0 || end > limit - total) return too_large();
        written = std::max(written, end);
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return write_failure(out.get(), *rel);
      }
      total += written;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return write_failure(out.get(), *rel);
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return write_failure(out.get(), {});
  return {};
}

}  // namespace kb
