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
