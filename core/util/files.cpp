#include "core/util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

std::expected<fs::path, std::string> tool_output(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return os_failure(ec.value());
  auto opened = create_file(absolute.parent_path(), absolute);
  if (!opened) return std::unexpected(opened.error());
  ::close(*opened);
  return absolute;
}

std::expected<fs::path, std::string> tool_output_folder(const fs::path& parent, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  fs::path absolute = fs::absolute(parent, ec);
  if (ec) return os_failure(ec.value());
  // mkdir never follows and fails on anything already at the name: the next number is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path folder = absolute / fmt::format(".{}-{}{}", static_cast<long>(::getpid()), counter.fetch_add(1), suffix);
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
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
