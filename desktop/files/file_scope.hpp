// The one confinement check for files the page may load: the data folder's "projects" and
// "fonts" subtrees plus single files the user picked at run time. Shared by the local-file
// scheme and the media server.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kb {

enum class ScopeRefusal {
  outside,  // not below any root and not an allowed file: 403
  folder,   // a folder, even inside a root: 403
  missing,  // inside a root but not there: 404
};

// A file the scope let through, open for reading: the bytes served are this very file's,
// whatever is renamed over its name meanwhile.
class ServedFile {
 public:
  ServedFile(int fd, std::filesystem::path path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ServedFile(ServedFile&& other) noexcept;
  ServedFile& operator=(ServedFile&&) = delete;
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;
  ~ServedFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // Up to `count` bytes from `offset` (fewer only at the end of the file). Error: the system's text.
  std::expected<std::string, std::string> read_at(std::uint64_t offset, std::size_t count) const;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

class FileScope {
 public:
  // A folder whose whole subtree is served. It need not exist yet; it is resolved per check.
  void add_root(std::filesystem::path folder);
  // One file served on its own (a source video picked in the open-file dialog or previewed).
  // Error: the operating system's text when the file cannot be resolved.
  std::expected<void, std::string> allow_file(const std::filesystem::path& file);

  // The resolved path of a servable regular file, or why it is refused. Resolution follows
  // symlinks and "..", so a link out of a root is outside.
  std::expected<std::filesystem::path, ScopeRefusal> check(const std::filesystem::path& requested) const;

  // The file the page asks for, opened: below a root, through the data-folder layer from the
  // root's parent (the data folder) down, so a link at the root or at any name below it is
  // refused, never followed; a file the user picked, by its path (it is outside the data
  // folder, the user's own choice). Refusals as check().
  std::expected<ServedFile, ScopeRefusal> open(const std::filesystem::path& requested) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> roots_;
  std::set<std::filesystem::path> files_;
};

// Decodes the percent-escapes of a URL path into a file path. Fails on a bad escape, a NUL
// byte or a path that is not absolute.
std::optional<std::filesystem::path> path_from_url_path(std::string_view url_path);

// One satisfiable byte range of a file of `size` bytes: [first, last].
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

enum class RangeOutcome { whole, partial, unsatisfiable };

struct RangeRequest {
  RangeOutcome outcome = RangeOutcome::whole;
  ByteRange range;
};

// Reads a "Range" header value; an absent, malformed or multi-range header serves the whole
// file (as HTTP allows ignoring it), a range starting past the end is unsatisfiable.
RangeRequest parse_range(std::string_view header, std::uint64_t size);

// The content type for a served file, by extension.
std::string_view mime_type_for(const std::filesystem::path& path);

}  // namespace kb
