/*
 * Decides which files may be served and opens them. A path gets in by lying below one of `roots_`
 * or by its real path being in `files_`; `mutex_` guards both, and the roots are copied under it
 * so that resolving them happens without the lock. `check` returns a resolved path, while `open`
 * returns a `ServedFile` that owns a descriptor. The free functions at the end decode the URL
 * path, work out the byte range and pick the content type for a response.
 */
#include "desktop/files/file_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "core/media/video_file.hpp"
#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/project_dir.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChosenFileMissing = "The chosen file is missing. Was it moved or deleted?";

// True when `path` lies strictly below `root`, compared component by component (so
// "/data/projects-old" is not below "/data/projects").
bool strictly_below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  // The root itself is not below the root: with equal paths both run out together and this is
  // false.
  return p != path.end();
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // Every component has to exist for this to succeed, so a missing file and an unreadable folder
  // on the way both give none.
  if (ec) return std::nullopt;
  return real;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text must be decimal digits that fit in 64 bits: "5x", "-5" and "+5" give none, and so
// does an overflow.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void FileScope::add_root(fs::path folder) {
  std::lock_guard guard(mutex_);
  roots_.push_back(std::move(folder));
}

std::expected<void, std::string> FileScope::allow_file(const fs::path& file) {
  std::error_code ec;
  fs::path real = fs::canonical(file, ec);
  // ENOTDIR counts as gone too: a folder on the way has been replaced by something that is not a
  // folder.
  if (ec && (ec.value() == ENOENT || ec.value() == ENOTDIR)) {
    // Gone between the dialog's choice and this look.
    if (is_video_file(file)) return std::unexpected(kSourceMissing);
    return std::unexpected(kChosenFileMissing);
  }
  if (ec) return std::unexpected(text::os_error(ec.value()));
  std::lock_guard guard(mutex_);
  // Kept by real path, because `check` and `open` look it up that way; a picked link therefore
  // allows its target. Picking a file twice changes nothing.
  files_.insert(std::move(real));
  return {};
}

std::expected<fs::path, ScopeRefusal> FileScope::check(const fs::path& requested) const {
  // A relative path would depend on the process's working directory.
  if (!requested.is_absolute()) return std::unexpected(ScopeRefusal::outside);
  std::vector<fs::path> roots;
  {
    std::lock_guard guard(mutex_);
    roots = roots_;
  }
  auto real = resolved(requested);
  if (!real) {
    // Only say "missing" for a place the page may look at; elsewhere the answer does not
    // tell whether a file exists.
    fs::path lexical = requested.lexically_normal();
    for (const auto& root : roots) {
      // A root that does not exist yet has no real path, so its normalised spelling is compared
      // instead. The request is normalised as well, so "/data/fonts/../x" does not pass as lying
      // below "/data/fonts".
      auto real_root = resolved(root);
      if (strictly_below(real_root ? *real_root : root.lexically_normal(), lexical))
        return std::unexpected(ScopeRefusal::missing);
    }
    return std::unexpected(ScopeRefusal::outside);
  }
  bool inside = false;
  for (const auto& root : roots) {
    // Both sides are real paths here. A root that cannot be resolved matches nothing.
    auto real_root = resolved(root);
    if (real_root && strictly_below(*real_root, *real)) {
      inside = true;
      break;
    }
  }
  if (!inside) {
    std::lock_guard guard(mutex_);
    inside = files_.contains(*real);
  }
  if (!inside) return std::unexpected(ScopeRefusal::outside);
  std::error_code ec;
  auto status = fs::status(*real, ec);
  // The file can vanish between being resolved and this look.
  if (ec) return std::unexpected(ScopeRefusal::missing);
  if (fs::is_directory(status)) return std::unexpected(ScopeRefusal::folder);
  // Pipes, sockets and devices are refused like files out of scope.
  if (!fs::is_regular_file(status)) return std::unexpected(ScopeRefusal::outside);
  return *real;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
ServedFile::ServedFile(ServedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

ServedFile::~ServedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, std::string> ServedFile::read_at(std::uint64_t offset, std::size_t count) const {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // pread leaves the descriptor's own position alone, so reads at different offsets do not
    // disturb each other. It may deliver less than asked, hence the loop.
    ssize_t n = ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before it read anything; ask again.
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the unread zero bytes: 4 bytes asked at offset 8 of a 10-byte file give 2.
  out.resize(done);
  return out;
}

namespace {

// Takes over `fd`: each refusal closes it, and success passes it to the `ServedFile`. Type and
// size come from the descriptor, so they describe the opened file even if its name now leads
// elsewhere.
std::expected<ServedFile, ScopeRefusal> served(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return std::unexpected(ScopeRefusal::missing);
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return std::unexpected(ScopeRefusal::folder);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(ScopeRefusal::outside);
  }
  return ServedFile(fd, path, static_cast<std::uint64_t>(info.st_size));
}

// `requested` below `root`: opened from the root's parent one name at a time, no link followed.
std::expected<ServedFile, ScopeRefusal> open_below(const fs::path& root, const fs::path& relative,
                                                   const fs::path& requested) {
  auto parent = files::Folder::open(root.parent_path());
  if (!parent) return std::unexpected(ScopeRefusal::missing);
  // The root's own name starts the inner path, so a link there is refused too. Root
  // "/data/projects" and relative "a/b.mp4" give "projects/a/b.mp4", opened from "/data".
  std::string inner = root.filename().string();
  for (const auto& part : relative) {
    // Only plain names may be joined on; an empty part can come from a trailing slash.
    if (part == ".." || part == "." || part.empty()) return std::unexpected(ScopeRefusal::outside);
    inner += "/" + part.string();
  }
  // Looked at before opening, so that a folder and a missing name get their own refusals; a failed
  // open can only say outside.
  auto last = parent->stat(inner);
  // A link on the way is refused as outside; only a name that is not there is missing.
  if (!last)
    return std::unexpected(last.error().ends_with("(os error 2)") ? ScopeRefusal::missing : ScopeRefusal::outside);
  if (S_ISDIR(last->st_mode)) return std::unexpected(ScopeRefusal::folder);
  auto fd = parent->open_own(inner);
  if (!fd) return std::unexpected(ScopeRefusal::outside);
  // The name may have changed since the stat above, so `served` judges the opened file again. The
  // path kept is the one requested, not a resolved one.
  return served(*fd, requested);
}

}  // namespace

std::expected<ServedFile, ScopeRefusal> FileScope::open(const fs::path& requested) const {
  if (!requested.is_absolute()) return std::unexpected(ScopeRefusal::outside);
  std::vector<fs::path> roots;
  {
    std::lock_guard guard(mutex_);
    roots = roots_;
  }
  // Takes out ".." by spelling alone, without following links, since `open_below` refuses such
  // parts.
  const fs::path lexical = requested.lexically_normal();
  for (const auto& root : roots) {
    // The root as spelled, or its real path (the data folder may be a link the user made).
    for (const auto& spelled : {std::optional<fs::path>(root.lexically_normal()), resolved(root)}) {
      if (!spelled || !strictly_below(*spelled, lexical)) continue;
      // The first root that matches decides, and its refusal is final: a picked file that lies
      // below a root gets no second chance through `files_`.
      return open_below(*spelled, lexical.lexically_relative(*spelled), requested);
    }
  }
  auto real = resolved(requested);
  // Outside the roots, an unresolvable path is not called missing, so the answer does not reveal
  // what exists there.
  if (!real) return std::unexpected(ScopeRefusal::outside);
  {
    std::lock_guard guard(mutex_);
    if (!files_.contains(*real)) return std::unexpected(ScopeRefusal::outside);
  }
  // The user's own pick, by its real path; a name swapped meanwhile is told by the check below.
  int fd = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  // O_NONBLOCK keeps the open from waiting on a pipe put at that name, which `served` then
  // refuses; O_NOFOLLOW makes it fail if the last name has become a link.
  if (fd < 0) return std::unexpected(ScopeRefusal::missing);
  return served(fd, *real);
}

std::optional<fs::path> path_from_url_path(std::string_view url_path) {
  std::string out;
  out.reserve(url_path.size());
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    if (c == '%') {
      // Two digits must follow: "%4" at the end fails, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= url_path.size()) return std::nullopt;
      int hi = hex_value(url_path[i + 1]);
      int lo = hex_value(url_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      // Skips the digits, so decoding happens once: "%2520" becomes "%20", not a space.
      i += 2;
    }
    // Tested after decoding, which catches "%00" as well as a raw NUL; system calls would end the
    // path there.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  fs::path path(out);
  // Any ".." parts are still in the path; `FileScope` deals with them.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  // The unit is matched exactly, so "Bytes=" also serves the whole file.
  if (header.size() < kUnit.size() || header.substr(0, kUnit.size()) != kUnit) return {};
  std::string_view range_text = trim(header.substr(kUnit.size()));
  if (range_text.find(',') != std::string_view::npos) return {};
  auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = trim(range_text.substr(0, dash));
  std::string_view last_text = trim(range_text.substr(dash + 1));
  if (first_text.empty()) {
    // A suffix: the last n bytes.
    auto n = number(last_text);
    // A lone "-" ends here, having no number on either side.
    if (!n) return {};
    // An empty file has no last byte; leaving here also keeps `size - 1` from wrapping around.
    if (*n == 0 || size == 0) return {RangeOutcome::unsatisfiable, {}};
    std::uint64_t count = std::min(*n, size);
    // With size 1000, "-200" gives 800 to 999, and "-5000" is cut to the whole file, 0 to 999.
    return {RangeOutcome::partial, {size - count, size - 1}};
  }
  auto first = number(first_text);
  if (!first) return {};
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = number(last_text);
    // A backward range such as "5-2" is malformed, not unsatisfiable.
    if (!last || *last < *first) return {};
  }
  // With size 0 this holds for every start, so `size - 1` below cannot wrap.
  if (*first >= size) return {RangeOutcome::unsatisfiable, {}};
  // With size 1000, "900-" and "900-5000" both end at 999.
  std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {RangeOutcome::partial, {*first, end}};
}

std::string_view mime_type_for(const fs::path& path) {
  std::string ext = path.extension().string();
  // The extension is lowered so that ".MP4" matches. The unsigned char parameter matters: tolower
  // is undefined for negative values, which bytes above 127 can be as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".ass", "text/plain; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  // Also reached by names without an extension, including a file called just ".mp4", whose leading
  // dot does not start one.
  return "application/octet-stream";
}

}  // namespace kb
