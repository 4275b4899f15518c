#include "core/util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kb::files {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<std::mutex> lock_for(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  auto key = path.lexically_normal().string();
  auto& slot = registry[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  // Drop entries whose writers are gone so the map stays small.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return lock;
}

std::unexpected<std::string> os_failure(int err) { return std::unexpected(text::os_error(err)); }

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// A new file at `name` in the folder `dir`: a left-over or a planted link at the name is removed
// (unlinking never follows), then the name is created exclusively.
int open_new_at(int dir, const char* name, mode_t mode) {
  int fd = ::openat(dir, name, kNewFileFlags, mode);
  if (fd < 0 && errno == EEXIST && ::unlinkat(dir, name, 0) == 0) fd = ::openat(dir, name, kNewFileFlags, mode);
  return fd;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The open folder `folder`, walked from `root` one name at a time without following links.
std::expected<Fd, std::string> open_real_folder(const fs::path& root, const fs::path& folder) {
  auto not_own = [&] {
    return std::unexpected(
        fmt::format("{} is not a folder of its own (a link or a file is in its place)", text::path_text(folder)));
  };
  fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") {
    // A folder given by its resolved path: compare with the root's resolved path.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(root, ec);
    if (!ec) relative = folder.lexically_normal().lexically_relative(resolved.lexically_normal());
  }
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(fmt::format("{} is not inside {}", text::path_text(folder), text::path_text(root)));
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_failure(errno);
  for (const auto& part : relative) {
    if (part == "." || part.empty()) continue;
    if (part == "..") return not_own();
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return not_own();
      return os_failure(errno);
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::expected<void, std::string> make_real_folder(const fs::path& root, const fs::path& folder) {
  auto opened = open_real_folder(root, folder);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::expected<int, std::string> create_file(const fs::path& root, const fs::path& path, unsigned mode) {
  if (!path.has_filename()) return std::unexpected(fmt::format("{} names no file", text::path_text(path)));
  auto dir = open_real_folder(root, path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  int fd = open_new_at(dir->get(), path.filename().c_str(), static_cast<mode_t>(mode));
  if (fd < 0) return os_failure(errno);
  return fd;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Copies the whole of `from` into the new file `to` (both open), by offset.
std::expected<void, std::string> copy_contents(int from, int to) {
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) return {};
    if (auto written = write_all(to, std::string_view(buf, static_cast<std::size_t>(n))); !written) return written;
    at += n;
  }
}

}  // namespace

std::expected<ToolOutputFile, std::string> ToolOutputFile::create(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return os_failure(ec.value());
  if (!absolute.has_filename()) return std::unexpected(fmt::format("{} names no file", text::path_text(absolute)));
  auto dir = open_real_folder(absolute.parent_path(), absolute.parent_path());
  if (!dir) return std::unexpected(dir.error());
  // Read and write: a publish may have to copy the bytes out again.
  int fd = ::openat(dir->get(), absolute.filename().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST && ::unlinkat(dir->get(), absolute.filename().c_str(), 0) == 0)
    fd = ::openat(dir->get(), absolute.filename().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_failure(errno);
  return ToolOutputFile(fd, std::move(absolute));
}

ToolOutputFile::ToolOutputFile(ToolOutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), published_(other.published_) {}

ToolOutputFile& ToolOutputFile::operator=(ToolOutputFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  std::swap(published_, other.published_);
  return *this;
}

ToolOutputFile::~ToolOutputFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  // The name is ours (a fresh or fixed temporary one): whatever file or link sits there goes.
  if (!published_) ::unlink(path_.c_str());
}

std::string ToolOutputFile::tool_path() const { return proc_fd_path(fd_); }

std::expected<std::uint64_t, std::string> ToolOutputFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return os_failure(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, std::string> publish(ToolOutputFile& file, const fs::path& target) {
  // A few rounds: each one that finds its name taken copies the bytes into a file with no name
  // while it is written, then linked in beside the target and renamed over it at once.
  for (int round = 0; round < 4; ++round) {
    struct stat mine {
    }, there{};
    if (::fstat(file.fd_, &mine) != 0) return os_failure(errno);
    if (::lstat(file.path_.c_str(), &there) == 0 && same_file(mine, there)) {
      if (::rename(file.path_.c_str(), target.c_str()) != 0) return os_failure(errno);
      if (::lstat(target.c_str(), &there) == 0 && same_file(mine, there)) {
        file.published_ = true;
        return {};
      }
      // Something was renamed over the name just before ours moved: it never stays in place.
      ::unlink(target.c_str());
    }
    ::unlink(file.path_.c_str());
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    int copy = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mine.st_mode & 07777);
    if (copy < 0) return os_failure(errno);
    if (auto copied = copy_contents(file.fd_, copy); !copied) {
      ::close(copy);
      return copied;
    }
    fs::path fresh = unique_sibling(target, ".tmp");
    if (::linkat(AT_FDCWD, proc_fd_path(copy).c_str(), AT_FDCWD, fresh.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      int err = errno;
      ::close(copy);
      return os_failure(err);
    }
    ::close(file.fd_);
    file.fd_ = copy;
    file.path_ = std::move(fresh);
  }
  return std::unexpected(fmt::format("{} was replaced while it was written", text::path_text(file.path_)));
}

std::expected<ToolOutputFolder, std::string> ToolOutputFolder::create(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  fs::path absolute = fs::absolute(parent, ec);
  if (ec) return os_failure(ec.value());
  // mkdtemp never follows and never takes a name already there; its name cannot be guessed.
  // Something renamed over it before it is open is never used: another folder is made.
  for (int attempt = 0;; ++attempt) {
    std::string name = (absolute / fmt::format("{}XXXXXX", prefix)).native();
    if (::mkdtemp(name.data()) == nullptr) return os_failure(errno);
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) return ToolOutputFolder(fd, fs::path(name));
    int err = fd >= 0 ? EPERM : errno;
    if (fd >= 0) ::close(fd);
    if (attempt == 4) return os_failure(err);
  }
}

ToolOutputFolder::ToolOutputFolder(ToolOutputFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ToolOutputFolder& ToolOutputFolder::operator=(ToolOutputFolder&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  return *this;
}

ToolOutputFolder::~ToolOutputFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ToolOutputFolder::tool_path() const { return proc_fd_path(fd_); }

std::expected<std::vector<std::string>, std::string> ToolOutputFolder::names() const {
  // A descriptor of its own: the listing must not move this one's position.
  int listed = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return os_failure(errno);
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    int err = errno;
    ::close(listed);
    return os_failure(err);
  }
  std::vector<std::string> out;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

std::expected<int, std::string> ToolOutputFolder::open_own(const std::string& name) const {
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  auto not_own = [&] {
    return std::unexpected(fmt::format("{} is not a file of our own", text::path_text(path_ / name)));
  };
  if (fd < 0) return errno == ELOOP ? not_own() : os_failure(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return not_own();
  }
  return fd;
}

std::expected<void, std::string> ToolOutputFolder::publish(const std::string& name, const fs::path& target) const {
  auto opened = open_own(name);
  if (!opened) return std::unexpected(opened.error());
  struct stat mine {
  }, there{};
  const bool looked = ::fstat(*opened, &mine) == 0;
  ::close(*opened);
  if (!looked) return os_failure(errno);
  if (::renameat(fd_, name.c_str(), AT_FDCWD, target.c_str()) != 0) return os_failure(errno);
  if (::lstat(target.c_str(), &there) != 0 || !same_file(mine, there)) {
    ::unlink(target.c_str());
    return std::unexpected(fmt::format("{} was replaced while it was written", text::path_text(path_ / name)));
  }
  return {};
}

std::expected<std::string, std::string> read_own(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  auto not_own = [&] { return std::unexpected(fmt::format("{} is not a file of our own", text::path_text(path))); };
  if (fd < 0) return errno == ELOOP ? not_own() : os_failure(errno);
  struct stat info {};
  const bool own = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
  if (!own) {
    ::close(fd);
    return not_own();
  }
  // Read through the descriptor just checked, so nothing renamed over the name is read instead.
  auto bytes = read_all(proc_fd_path(fd), limit);
  ::close(fd);
  return bytes;
}

bool no_space(std::string_view os_text) {
  return os_text == text::os_error(ENOSPC) || os_text == text::os_error(EDQUOT);
}

std::expected<std::string, std::string> read_all(const fs::path& path, std::size_t limit) {
  // Non-blocking, so opening a FIFO without a writer returns at once; the type is checked on the
  // descriptor itself, so nothing can be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_failure(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  auto too_large = [&] {
    ::close(fd);
    return std::unexpected(fmt::format("file larger than {} bytes", limit));
  };
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > limit) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_failure(err);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > limit) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> write_new(const fs::path& path, std::string_view bytes, unsigned mode) {
  // Always a new file: whatever sits at the name (a planted symlink, a left-over) is never
  // opened or written through. A left-over of a fixed name is removed, not followed.
  int fd = open_new_at(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode));
  if (fd < 0) return os_failure(errno);
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(path.c_str());
    return written;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return os_failure(err);
  }
  return {};
}

std::expected<void, std::string> write_atomic_via(const fs::path& path, const fs::path& temporary,
                                                  std::string_view bytes) {
  auto lock = lock_for(path);
  std::lock_guard guard(*lock);
  if (auto written = write_new(temporary, bytes); !written) return written;
  return publish(temporary, path);
}

fs::path unique_sibling(const fs::path& path, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  return path.parent_path() / fmt::format(".{}.{}-{}{}", path.filename().native(), static_cast<long>(::getpid()),
                                          counter.fetch_add(1), suffix);
}

std::expected<void, std::string> publish(const fs::path& partial, const fs::path& target) {
  // rename(2) moves a link itself and replaces one at the target without following either.
  struct stat info {};
  if (::lstat(partial.c_str(), &info) != 0) {
    int err = errno;
    remove_quietly(partial);
    return os_failure(err);
  }
  if (!S_ISREG(info.st_mode)) {
    remove_quietly(partial);
    return std::unexpected(fmt::format("{} is not a regular file", text::path_text(partial)));
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    int err = errno;
    remove_quietly(partial);
    return os_failure(err);
  }
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  return write_atomic_via(path, unique_sibling(path, ".tmp"), bytes);
}

std::expected<void, std::string> write_settings_file(const fs::path& path, std::string_view bytes) {
  if (bytes.size() > kSettingsLimit)
    return std::unexpected(
        fmt::format("the settings are too large to save ({} bytes, at most {})", bytes.size(), kSettingsLimit));
  return write_atomic(path, bytes);
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::expected<void, std::string> create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    // Another thread may have made it meanwhile.
    if (fs::is_directory(path)) return {};
    return os_failure(ec.value());
  }
  return {};
}

}  // namespace kb::files
