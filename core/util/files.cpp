/*
 * Does file work relative to open folder descriptors, so a path renamed or relinked meanwhile does
 * not redirect it. place_of turns a relative name into a folder descriptor and a last part, and
 * Folder's operations act on that pair; the functions taking paths mostly open the parent folder
 * and use the same helpers. Atomic writes fill a temporary file and rename it over the target.
 * ToolOutputFile and ToolOutputFolder hold output under a temporary name, and their publish
 * compares device and inode to see that the held file arrived. Errors travel as text made from
 * errno, which must be read before another call changes it.
 */
#include "core/util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kb::files {

namespace fs = std::filesystem;

namespace {

// Gives writers of one path in this process a common mutex. The registry holds weak pointers only,
// so the caller must keep the returned pointer for as long as it holds the lock.
std::shared_ptr<std::mutex> lock_for(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  // "a/./b" and "a/b" share a key. This works on the text alone, so two links to one file have
  // different keys.
  auto key = path.lexically_normal().string();
  auto& slot = registry[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  // Drop entries whose writers are gone so the map stays small.
  for (auto it = registry.begin(); it != registry.end();) {
    // The entry just looked up survives the sweep, because `lock` still owns its mutex.
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return lock;
}

std::unexpected<std::string> os_failure(int err) { return std::unexpected(text::os_error(err)); }

// O_EXCL makes the open fail with EEXIST when anything holds the name, even a dangling link.
constexpr int kNewFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// These flags alone still follow a link to a folder; open_folder_entry adds O_NOFOLLOW where that
// must not happen.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Set through the testing functions to force the fallback routes on a kernel that has the calls.
std::atomic<bool> g_refuse_openat2{false};
std::atomic<bool> g_refuse_tmpfile{false};

// A new file at `name` in the folder `dir`: a left-over or a planted link at the name is removed
// (unlinking never follows), then the name is created exclusively.
int open_new_at(int dir, const char* name, mode_t mode) {
  int fd = ::openat(dir, name, kNewFileFlags, mode);
  // Tried once more only. unlinkat without AT_REMOVEDIR does not remove a folder, so one at the
  // name stays and the call fails.
  if (fd < 0 && errno == EEXIST && ::unlinkat(dir, name, 0) == 0) fd = ::openat(dir, name, kNewFileFlags, mode);
  return fd;
}

// Owns one descriptor, with -1 for none, and closes it when destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The old descriptor goes to the source and is closed when that is destroyed; for a temporary,
  // as in `copy = Fd()`, that is the end of the statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // The caller has to close the descriptor from here on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opening this path reaches the open file whatever its name is by now. "self" is the process that
// opens the path, so a child process needs the descriptor under the same number.
std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Inode numbers repeat between file systems, so the device has to match too.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::unexpected<std::string> not_own_folder(const fs::path& path) {
  return std::unexpected(
      fmt::format("{} is not a folder of its own (a link or a file is in its place)", text::path_text(path)));
}

std::unexpected<std::string> not_own_file(const fs::path& path) {
  return std::unexpected(fmt::format("{} is not a file of our own", text::path_text(path)));
}

// The parts of a relative name, or nothing when one is empty, "." or "..", or the name is absolute.
std::optional<std::vector<std::string_view>> parts_of(std::string_view name) {
  // The views returned point into `name` and must not outlive it.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    std::size_t slash = name.find('/', at);
    std::string_view part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // "a/b" gives two parts, while "a//b" and "a/" hold an empty one and are refused. A NUL would
    // end the name early in the system calls, which would then act on another name than the one
    // checked.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    parts.push_back(part);
    if (slash == std::string_view::npos) return parts;
    at = slash + 1;
  }
}

std::unexpected<std::string> bad_name(std::string_view name, const fs::path& folder) {
  return std::unexpected(
      fmt::format("{} is not a name inside {}", text::path_text(fs::path(name)), text::path_text(folder)));
}

// openat2 below `dir`, never leaving it and never following a link; -1 with errno, ENOSYS when
// the kernel (or a seccomp filter, or an older header's struct size) refuses the call itself.
int open_beneath(int dir, const std::string& relative, int flags) {
  if (g_refuse_openat2.load()) {
    // The same errno as from a kernel without the call, so Folder::sub goes on to its own walk.
    errno = ENOSYS;
    return -1;
  }
  // Starts zeroed because the kernel refuses a nonzero mode when nothing is to be created.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means that something was renamed or mounted during the lookup and the kernel could
    // not vouch for the result, so the lookup starts again.
    if (errno == EINTR || errno == EAGAIN) continue;
    // Folded into one value, so callers have a single errno to test before falling back.
    if (errno == EPERM || errno == E2BIG) errno = ENOSYS;
    return -1;
  }
}

// One folder entry opened as a folder without following a link: ELOOP or ENOTDIR when a link
// or a file sits there.
int open_folder_entry(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW);
}

// The folder entry `name` of `dir` is removed with all it holds; `dev` is the parent's device.
int remove_tree_at(int dir, const std::string& name, dev_t dev, int depth) {
  struct stat info {};
  // The result is 0 or an errno value, not -1. An entry that is already gone counts as removed,
  // here and at each unlink below.
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  // A link is unlinked itself, and what it points to is not touched.
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  // Another file system mounted here is not ours to empty.
  if (info.st_dev != dev) return EXDEV;
  // Each level keeps a descriptor and a stack frame in use, so the depth is bounded. The top entry
  // has depth 0.
  if (depth > 256) return ELOOP;
  Fd sub(open_folder_entry(dir, name));
  if (sub.get() < 0) return errno;
  struct stat opened {};
  if (::fstat(sub.get(), &opened) != 0) return errno;
  // Something renamed in between is left alone.
  if (!same_file(info, opened)) return EBUSY;
  // The first error is the one reported; the remaining names of that round are still tried.
  int first = 0;
  for (;;) {
    // Listed again after each round: names removed meanwhile do not disturb the reading.
    int listed = ::dup(sub.get());
    if (listed < 0) return errno;
    // On success the stream owns the duplicate and closedir closes it, while `sub` stays open for
    // the removals. The two share one read position, hence the rewind before each listing.
    DIR* stream = ::fdopendir(listed);
    if (!stream) {
      int err = errno;
      ::close(listed);
      return err;
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
      std::string_view n = entry->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(stream);
    // An empty listing is how the loop ends when all went well.
    if (names.empty()) break;
    bool progressed = false;
    for (const auto& n : names) {
      int err = remove_tree_at(sub.get(), n, dev, depth + 1);
      if (err == 0) progressed = true;
      else if (first == 0) first = err;
    }
    if (first != 0 || !progressed) break;
  }
  // After an error the folder cannot be empty, so removing it is not tried and the first cause is
  // returned.
  if (first != 0) return first;
  // An entry added since the last listing makes this fail, and the folder stays.
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

// Declared early because Folder::read needs it; the body stands next to read_all.
std::expected<std::string, std::string> read_fd(int fd, std::size_t limit);

}  // namespace

void testing::refuse_openat2(bool refuse) { g_refuse_openat2 = refuse; }
void testing::refuse_tmpfile(bool refuse) { g_refuse_tmpfile = refuse; }

// Links in `path` are followed here. From then on the descriptor decides: a later rename of the
// path does not change which folder is used, and path_ serves for names and messages.
std::expected<Folder, std::string> Folder::open(const fs::path& path) {
  int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) {
    if (errno == ENOTDIR) return not_own_folder(path);
    return os_failure(errno);
  }
  return Folder(fd, path);
}

// The source is left with -1, so its destructor closes nothing.
Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// Swapping leaves this object's former descriptor with `other`, whose destructor closes it.
Folder& Folder::operator=(Folder&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

// Usable only while this Folder keeps its descriptor open.
std::string Folder::tool_path() const { return proc_fd_path(fd_); }

std::expected<Folder, std::string> Folder::dup() const {
  // F_DUPFD_CLOEXEC sets close-on-exec in the same step; a plain dup would leave the copy open
  // across an exec started by another thread.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_failure(errno);
  return Folder(fd, path_);
}

// Opens a folder below this one without following links. Without `create`, one openat2 call does
// the whole walk; with it, or when that call is unavailable, the parts are opened one by one.
// `mode` applies to folders made here, less the umask; existing ones keep theirs.
std::expected<Folder, std::string> Folder::sub(std::string_view relative, bool create, unsigned mode) const {
  auto parts = parts_of(relative);
  if (!parts) return bad_name(relative, path_);
  const fs::path shown = path_of(relative);
  if (!create) {
    int fd = open_beneath(fd_, std::string(relative), kFolderFlags);
    if (fd >= 0) return Folder(fd, shown);
    // EXDEV: a link leading out, refused before it was looked at.
    if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) return not_own_folder(shown);
    // Only ENOSYS goes on to the loop; any other error is the real answer about the folder.
    if (errno != ENOSYS) return os_failure(errno);
  }
  // One name at a time, each opened without following a link.
  auto current = dup();
  if (!current) return current;
  fs::path walked = path_;
  // With `create`, "a/b" makes and opens "a", then makes and opens "b" relative to the descriptor
  // of "a". Each step starts from the folder just opened, so renaming a parent does not divert the
  // walk.
  for (std::string_view part : *parts) {
    const std::string name(part);
    walked /= name;
    int next = -1;
    // A folder made and then renamed away before it was opened is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // EEXIST is no failure, since the open below still has to accept what is there and refuses a
      // link or a file.
      if (create && ::mkdirat(current->fd_, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return os_failure(errno);
      next = open_folder_entry(current->fd_, name);
      if (next >= 0 || !create || errno != ENOENT) break;
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return not_own_folder(shown);
      return os_failure(errno);
    }
    *current = Folder(next, walked);
  }
  // Both routes then return a Folder with the same form of path.
  current->path_ = shown;
  return current;
}

namespace {

// The folder holding `name` and its last part: this folder itself for a plain name.
struct Place {
  // Stays without a folder for a plain name.
  Folder owned;
  // Borrowed, not owned: it belongs to the folder given to place_of or to `owned`, so a Place must
  // not outlive that folder. Moving a Place keeps it right, since a moved Folder keeps its
  // descriptor number.
  int dir = -1;
  std::string leaf;
};

std::expected<Place, std::string> place_of(const Folder& folder, std::string_view name) {
  auto parts = parts_of(name);
  if (!parts) return bad_name(name, folder.path());
  Place place;
  place.leaf = std::string(parts->back());
  if (parts->size() == 1) {
    place.dir = folder.fd();
    return place;
  }
  // Cuts off the last part and its slash: for "a/b/c", 5 - 1 - 1 = 3 leaves "a/b".
  const std::size_t cut = name.size() - parts->back().size() - 1;
  auto parent = folder.sub(name.substr(0, cut));
  if (!parent) return std::unexpected(parent.error());
  place.owned = std::move(*parent);
  place.dir = place.owned.fd();
  return place;
}

}  // namespace

// Opens for reading, and accepts only a regular file owned by the effective user. The caller has
// to close the descriptor.
std::expected<int, std::string> Folder::open_own(std::string_view name) const {
  auto place = place_of(*this, name);
  if (!place) return std::unexpected(place.error());
  // O_NOFOLLOW turns a link at the last part into ELOOP. O_NONBLOCK keeps a FIFO without a writer
  // from hanging the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::openat(place->dir, place->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? not_own_file(path_of(name)) : os_failure(errno);
  struct stat info {};
  // Tested on the open descriptor, so a rename after the open cannot swap in another file between
  // test and use.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return not_own_file(path_of(name));
  }
  return fd;
}

std::expected<std::string, std::string> Folder::read(std::string_view name, std::size_t limit) const {
  auto fd = open_own(name);
  if (!fd) return std::unexpected(fd.error());
  Fd held(*fd);
  return read_fd(held.get(), limit);
}

// Replaces a file or link that holds the name. The caller has to close the descriptor returned.
std::expected<int, std::string> Folder::create_file(std::string_view name, unsigned mode) const {
  auto place = place_of(*this, name);
  if (!place) return std::unexpected(place.error());
  int fd = open_new_at(place->dir, place->leaf.c_str(), static_cast<mode_t>(mode));
  if (fd < 0) return os_failure(errno);
  return fd;
}

namespace {

// Leaves either the complete file or none: a failed write or close takes the name away again.
std::expected<void, std::string> write_new_at(int dir, const std::string& leaf, std::string_view bytes, unsigned mode) {
  int fd = open_new_at(dir, leaf.c_str(), static_cast<mode_t>(mode));
  if (fd < 0) return os_failure(errno);
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlinkat(dir, leaf.c_str(), 0);
    return written;
  }
  // Some file systems, network ones above all, report a failed write only at close, so this result
  // counts too.
  if (::close(fd) != 0) {
    // Kept before unlinkat can overwrite it.
    int err = errno;
    ::unlinkat(dir, leaf.c_str(), 0);
    return os_failure(err);
  }
  return {};
}

// renameat of a regular file only; any failure removes the partial.
std::expected<void, std::string> publish_at(int from_dir, const std::string& partial, int to_dir,
                                            const std::string& target, const fs::path& shown) {
  struct stat info {};
  // Looks at the entry itself, so a link is seen as a link and refused below.
  if (::fstatat(from_dir, partial.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    ::unlinkat(from_dir, partial.c_str(), 0);
    return os_failure(err);
  }
  // Whatever sits here instead of a file is removed, folders with their contents. Passing the
  // entry's own device lets remove_tree_at start on it even where it is a mount point.
  if (!S_ISREG(info.st_mode)) {
    (void)remove_tree_at(from_dir, partial, info.st_dev, 0);
    return std::unexpected(fmt::format("{} is not a regular file", text::path_text(shown)));
  }
  // Replaces the target in one step, so a reader finds the old file or the new one. Both folders
  // must be on one file system, or this fails with EXDEV.
  if (::renameat(from_dir, partial.c_str(), to_dir, target.c_str()) != 0) {
    int err = errno;
    ::unlinkat(from_dir, partial.c_str(), 0);
    return os_failure(err);
  }
  return {};
}

}  // namespace

// Writes under the final name, so others can see the file half written; write_atomic avoids that.
std::expected<void, std::string> Folder::write_new(std::string_view name, std::string_view bytes, unsigned mode) const {
  auto place = place_of(*this, name);
  if (!place) return std::unexpected(place.error());
  return write_new_at(place->dir, place->leaf, bytes, mode);
}

std::expected<void, std::string> Folder::write_atomic(std::string_view name, std::string_view bytes,
                                                      unsigned mode) const {
  auto place = place_of(*this, name);
  if (!place) return std::unexpected(place.error());
  // Keyed by the target, so writers of one name in this process take turns and the last to finish
  // wins.
  auto lock = lock_for(path_of(name));
  std::lock_guard guard(*lock);
  // The temporary sits in the target's folder, which keeps the rename within one directory.
  const std::string temporary = unique_name(place->leaf, ".tmp");
  if (auto written = write_new_at(place->dir, temporary, bytes, mode); !written) return written;
  return publish_at(place->dir, temporary, place->dir, place->leaf, path_of(temporary));
}

std::expected<void, std::string> Folder::publish(std::string_view partial, std::string_view target) const {
  auto from = place_of(*this, partial);
  if (!from) return std::unexpected(from.error());
  auto to = place_of(*this, target);
  // Once its folder is open, the partial is removed on this failure as well, as publish_at does on
  // its own.
  if (!to) {
    ::unlinkat(from->dir, from->leaf.c_str(), 0);
    return std::unexpected(to.error());
  }
  return publish_at(from->dir, from->leaf, to->dir, to->leaf, path_of(partial));
}

// Moves an entry of any kind and replaces a file at the target. Unlike publish, a failure leaves
// the source where it was.
std::expected<void, std::string> Folder::rename(std::string_view from, const Folder& into, std::string_view to) const {
  auto source = place_of(*this, from);
  if (!source) return std::unexpected(source.error());
  auto target = place_of(into, to);
  if (!target) return std::unexpected(target.error());
  if (::renameat(source->dir, source->leaf.c_str(), target->dir, target->leaf.c_str()) != 0) return os_failure(errno);
  return {};
}

// A missing entry counts as success. A folder is removed only when empty; remove_tree is for full
// ones.
std::expected<void, std::string> Folder::remove(std::string_view name) const {
  auto place = place_of(*this, name);
  if (!place) return std::unexpected(place.error());
  if (::unlinkat(place->dir, place->leaf.c_str(), 0) == 0 || errno == ENOENT) return {};
  // EISDIR is how Linux answers unlink on a folder; only then is the call for folders tried.
  if (errno != EISDIR) return os_failure(errno);
  if (::unlinkat(place->dir, place->leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return os_failure(errno);
}

std::expected<void, std::string> Folder::remove_tree(std::string_view name) const {
  auto place = place_of(*this, name);
  if (!place) return std::unexpected(place.error());
  // The device of the holding folder is the reference, so an entry that is itself a mount point is
  // refused with EXDEV.
  struct stat here {};
  if (::fstat(place->dir, &here) != 0) return os_failure(errno);
  if (int err = remove_tree_at(place->dir, place->leaf, here.st_dev, 0); err != 0) return os_failure(err);
  return {};
}

// Hidden names are included, and the order is whatever the file system gives.
std::expected<std::vector<std::string>, std::string> Folder::names() const {
  // A descriptor of its own: the listing must not move this one's position.
  int listed = ::openat(fd_, ".", kFolderFlags);
  if (listed < 0) return os_failure(errno);
  DIR* dir = ::fdopendir(listed);
  // On success the stream owns the descriptor and closedir closes it; only this failure leaves it
  // to be closed here.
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

// A link is described itself, not what it points to.
std::expected<struct ::stat, std::string> Folder::stat(std::string_view name) const {
  auto place = place_of(*this, name);
  if (!place) return std::unexpected(place.error());
  struct stat info {};
  if (::fstatat(place->dir, place->leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
  return info;
}

// A dangling link exists by this test, and any failure to look, not just a missing entry, gives
// false.
bool Folder::exists(std::string_view name) const { return stat(name).has_value(); }

namespace {

// The folder `folder`, reached from the folder at `root` (opened by path: the user may have made
// the data folder itself a link) without following a link below it.
std::expected<Folder, std::string> open_real_folder(const fs::path& root, const fs::path& folder, bool create) {
  // Compares text only: below "/data", the folder "/data/a/b" gives "a/b", while "/other" gives
  // "../other" and is refused.
  fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") {
    // A folder given by its resolved path: compare with the root's resolved path.
    std::error_code ec;
    // With "/data" a link to "/mnt/data", the folder "/mnt/data/a" fails the first comparison but
    // gives "a" against the resolved root.
    fs::path resolved = fs::weakly_canonical(root, ec);
    if (!ec) relative = folder.lexically_normal().lexically_relative(resolved.lexically_normal());
  }
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(fmt::format("{} is not inside {}", text::path_text(folder), text::path_text(root)));
  auto top = Folder::open(root);
  if (!top) return top;
  // "/data/a/" gives "a/", whose empty last part parts_of would refuse, so trailing slashes are
  // dropped.
  std::string rest = relative.native();
  while (rest.ends_with('/')) rest.pop_back();
  // The folder is the root itself, and no walk is needed.
  if (rest.empty() || rest == ".") return top;
  return top->sub(rest, create);
}

}  // namespace

// Makes the missing folders below `root`, which must exist already. The descriptor is closed on
// return.
std::expected<void, std::string> make_real_folder(const fs::path& root, const fs::path& folder) {
  auto opened = open_real_folder(root, folder, /*create=*/true);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

// Makes missing parent folders below `root` as well. The caller has to close the descriptor.
std::expected<int, std::string> create_file(const fs::path& root, const fs::path& path, unsigned mode) {
  if (!path.has_filename()) return std::unexpected(fmt::format("{} names no file", text::path_text(path)));
  auto dir = open_real_folder(root, path.parent_path(), /*create=*/true);
  if (!dir) return std::unexpected(dir.error());
  return dir->create_file(path.filename().native(), mode);
}

namespace {

// Copies the whole of `from` into the new file `to` (both open), by offset.
std::expected<void, std::string> copy_contents(int from, int to) {
  char buf[65536];
  for (off_t at = 0;;) {
    // Reading by offset ignores the position that earlier writes left in `from`. Writing to `to`
    // goes on from its own position, so it must be a fresh file.
    ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) return {};
    if (auto written = write_all(to, std::string_view(buf, static_cast<std::size_t>(n))); !written) return written;
    at += n;
  }
}

// A file with no name in `dir`, or -1 with errno.
int open_tmpfile_at(int dir, mode_t mode) {
  if (g_refuse_tmpfile.load()) {
    // The answer of a file system without such files, so publish takes its named fallback.
    errno = EOPNOTSUPP;
    return -1;
  }
  // O_EXCL is left out on purpose: with it, linkat could not give the file a name later.
  return ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

}  // namespace

std::expected<ToolOutputFile, std::string> ToolOutputFile::create(const fs::path& path) {
  std::error_code ec;
  // A bare name has no parent path to open; the absolute form supplies one.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return os_failure(ec.value());
  if (!absolute.has_filename()) return std::unexpected(fmt::format("{} names no file", text::path_text(absolute)));
  auto dir = Folder::open(absolute.parent_path());
  if (!dir) return std::unexpected(dir.error());
  return create(*dir, absolute.filename().native());
}

std::expected<ToolOutputFile, std::string> ToolOutputFile::create(const Folder& folder, std::string_view name) {
  // A plain name only, so that publishing stays a rename inside the one held folder.
  if (!parts_of(name) || name.find('/') != std::string_view::npos) return bad_name(name, folder.path());
  // A descriptor of its own lets the object outlive the folder passed in.
  auto held = folder.dup();
  if (!held) return std::unexpected(held.error());
  // Read and write: a publish may have to copy the bytes out again.
  auto fd = held->create_file(name);
  if (!fd) return std::unexpected(fd.error());
  return ToolOutputFile(*fd, std::move(*held), std::string(name));
}

// path_ is made from the members, because the parameters have been moved from by then; folder_ and
// name_ must therefore be declared before it.
ToolOutputFile::ToolOutputFile(int fd, Folder folder, std::string name)
    : fd_(fd), folder_(std::move(folder)), name_(std::move(name)), path_(folder_.path_of(name_)) {}

// With -1 left in the source, its destructor neither closes the file nor unlinks the name.
ToolOutputFile::ToolOutputFile(ToolOutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      published_(other.published_) {}

// The file held before goes to `other`, whose destructor removes it if it was never published.
ToolOutputFile& ToolOutputFile::operator=(ToolOutputFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(folder_, other.folder_);
  std::swap(name_, other.name_);
  std::swap(path_, other.path_);
  std::swap(published_, other.published_);
  return *this;
}

ToolOutputFile::~ToolOutputFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  // The name is ours (a fresh or fixed temporary one): whatever file or link sits there goes.
  if (!published_) ::unlinkat(folder_.fd(), name_.c_str(), 0);
}

// publish may change the descriptor when it has to copy, so a path obtained earlier should not be
// kept across that call.
std::string ToolOutputFile::tool_path() const { return proc_fd_path(fd_); }

// Asks the descriptor, so the answer is about the held file even if its name was taken.
std::expected<std::uint64_t, std::string> ToolOutputFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return os_failure(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

// Renames the held file to `target_name` in the same folder, and checks before and after that the
// name led to it. In the usual case the first round succeeds and nothing is copied.
std::expected<void, std::string> ToolOutputFile::publish(std::string_view target_name) {
  if (!parts_of(target_name) || target_name.find('/') != std::string_view::npos)
    return bad_name(target_name, folder_.path());
  const std::string target(target_name);
  const int dir = folder_.fd();
  // A few rounds: each one that finds its name taken copies the bytes into a new file of ours
  // (with no name while it is written, where the file system allows), then renames it over the
  // target at once.
  for (int round = 0; round < 4; ++round) {
    struct stat mine {
    }, there{};
    if (::fstat(fd_, &mine) != 0) return os_failure(errno);
    // False when the name is gone or leads to another file; the bytes then have to come from the
    // descriptor.
    if (::fstatat(dir, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, there)) {
      if (::renameat(dir, name_.c_str(), dir, target.c_str()) != 0) return os_failure(errno);
      // The name could change hands between the check and the rename, so what arrived is compared
      // again.
      if (::fstatat(dir, target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(mine, there)) {
        published_ = true;
        return {};
      }
      // Something was renamed over the name just before ours moved: it never stays in place.
      ::unlinkat(dir, target.c_str(), 0);
    }
    ::unlinkat(dir, name_.c_str(), 0);
    std::string fresh = unique_name(target, ".tmp");
    // The mask drops the file type and keeps the permission bits for the copy.
    Fd copy(open_tmpfile_at(dir, mine.st_mode & 07777));
    // These three errno values say that unnamed files are not to be had here; any other is a real
    // failure.
    if (copy.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_failure(errno);
    if (copy.get() >= 0) {
      if (auto copied = copy_contents(fd_, copy.get()); !copied) return copied;
      // Linked in through /proc; where /proc is hidden, the named temporary below is taken.
      if (::linkat(AT_FDCWD, proc_fd_path(copy.get()).c_str(), dir, fresh.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno != ENOENT) return os_failure(errno);
        // Closing an unnamed file discards it, and the branch below starts over with a named one.
        copy = Fd();
      }
    }
    if (copy.get() < 0) {
      // No file without a name here (NFS, CIFS, vfat): a unique named one, removed on failure.
      copy = Fd(open_new_at(dir, fresh.c_str(), mine.st_mode & 07777));
      if (copy.get() < 0) return os_failure(errno);
      if (auto copied = copy_contents(fd_, copy.get()); !copied) {
        ::unlinkat(dir, fresh.c_str(), 0);
        return copied;
      }
    }
    ::close(fd_);
    // Descriptor, name and path change together: the next round then tests and renames the copy,
    // and the destructor removes it if publishing fails.
    fd_ = copy.release();
    name_ = std::move(fresh);
    path_ = folder_.path_of(name_);
  }
  // After the fourth round the latest copy is still held, and the destructor removes it.
  return std::unexpected(fmt::format("{} was replaced while it was written", text::path_text(path_)));
}

std::expected<void, std::string> publish(ToolOutputFile& file, const fs::path& target) {
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec);
  if (ec) return os_failure(ec.value());
  // The rename happens inside the held folder, so a target elsewhere is refused. The comparison is
  // on normalised text, without resolving links.
  if (absolute.parent_path().lexically_normal() != file.path().parent_path().lexically_normal())
    return std::unexpected(fmt::format("{} is not beside {}", text::path_text(target), text::path_text(file.path())));
  return file.publish(absolute.filename().native());
}

std::expected<ToolOutputFolder, std::string> ToolOutputFolder::create(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  fs::path absolute = fs::absolute(parent, ec);
  if (ec) return os_failure(ec.value());
  auto dir = Folder::open(absolute);
  if (!dir) return std::unexpected(dir.error());
  return create(*dir, prefix);
}

std::expected<ToolOutputFolder, std::string> ToolOutputFolder::create(const Folder& parent, std::string_view prefix) {
  auto held = parent.dup();
  if (!held) return std::unexpected(held.error());
  // A name no one can guess, made with mkdirat (never following, never taking a name already
  // there); something renamed over it before it is open is never used: another one is made.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Keeps the cause of the latest failed attempt, to be reported if all sixteen fail.
  int err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return os_failure(errno);
    std::string name(prefix);
    // sizeof counts the closing NUL, so 63 - 1 leaves 62 characters: byte 200 gives 200 % 62 = 14,
    // the letter o.
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    // The random letters always pass, so this judges the prefix, for example one with a slash.
    if (!parts_of(name) || name.find('/') != std::string::npos) return bad_name(name, parent.path());
    // Mode 0700 keeps other users out of the folder.
    if (::mkdirat(held->fd(), name.c_str(), 0700) != 0) {
      err = errno;
      if (err == EEXIST) continue;
      return os_failure(err);
    }
    int fd = open_folder_entry(held->fd(), name);
    struct stat info {};
    // What was opened need not be what was made, so it must at least be a folder of the effective
    // user.
    if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) {
      // Built first, because the next line moves `held` and `name` away.
      Folder self(fd, held->path_of(name));
      return ToolOutputFolder(std::move(*held), std::move(self), std::move(name));
    }
    // A folder that opened but failed the check has no errno of its own to report, so EPERM stands
    // for it. errno is read before close can change it.
    err = fd >= 0 ? EPERM : errno;
    if (fd >= 0) ::close(fd);
  }
  return os_failure(err);
}

std::string ToolOutputFolder::tool_path() const { return self_.tool_path(); }

std::expected<std::vector<std::string>, std::string> ToolOutputFolder::names() const { return self_.names(); }

// The caller has to close the descriptor.
std::expected<int, std::string> ToolOutputFolder::open_own(const std::string& name) const {
  return self_.open_own(name);
}

std::expected<void, std::string> ToolOutputFolder::publish(const std::string& name, const Folder& into,
                                                           std::string_view target) const {
  // Accepts only a regular file of the effective user, and its identity is what the moved file is
  // compared with.
  auto opened = open_own(name);
  if (!opened) return std::unexpected(opened.error());
  struct stat mine {};
  const bool looked = ::fstat(*opened, &mine) == 0;
  ::close(*opened);
  if (!looked) return os_failure(errno);
  auto place = place_of(into, target);
  if (!place) return std::unexpected(place.error());
  // Works only within one file system; otherwise it fails with EXDEV and the output stays where it
  // was.
  if (::renameat(self_.fd(), name.c_str(), place->dir, place->leaf.c_str()) != 0) return os_failure(errno);
  struct stat there {};
  // The rename goes by name, so another file may have moved instead. Such a one is taken away from
  // the target again, and whatever the target held before is already gone.
  if (::fstatat(place->dir, place->leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(mine, there)) {
    ::unlinkat(place->dir, place->leaf.c_str(), 0);
    return std::unexpected(fmt::format("{} was replaced while it was written", text::path_text(self_.path_of(name))));
  }
  return {};
}

std::expected<void, std::string> ToolOutputFolder::publish(const std::string& name, const fs::path& target) const {
  std::error_code ec;
  // Gives a bare target name a parent folder to open.
  fs::path absolute = fs::absolute(target, ec);
  if (ec) return os_failure(ec.value());
  auto into = Folder::open(absolute.parent_path());
  if (!into) return std::unexpected(into.error());
  return publish(name, *into, absolute.filename().native());
}

// Does nothing without a valid parent. Errors are dropped, so some or all of the folder may
// remain.
void ToolOutputFolder::remove() const {
  if (parent_.valid()) (void)parent_.remove_tree(name_);
}

// Does by path what Folder::open_own does by name. Only a link at the last part is refused; links
// in the folders above are followed.
std::expected<std::string, std::string> read_own(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? not_own_file(path) : os_failure(errno);
  Fd held(fd);
  struct stat info {};
  const bool own = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
  if (!own) return not_own_file(path);
  // Read through the descriptor just checked, so nothing renamed over the name is read instead.
  return read_fd(fd, limit);
}

// Errors arrive here as text, so the texts for a full disk and a used-up quota are made again and
// compared whole. A message with anything added no longer matches.
bool no_space(std::string_view os_text) {
  return os_text == text::os_error(ENOSPC) || os_text == text::os_error(EDQUOT);
}

namespace {

std::expected<std::string, std::string> read_fd(int fd, std::size_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return os_failure(errno);
  // A FIFO or a device has no size to judge by and may never come to an end.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto too_large = [&] { return std::unexpected(fmt::format("file larger than {} bytes", limit)); };
  // Refuses a large file before reading it; a size equal to the limit passes.
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > limit) return too_large();
  std::string out;
  // Only a head start for the buffer; the loop reads to the end whatever size was reported.
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buf[65536];
  for (off_t at = 0;;) {
    // By offset: a descriptor handed in may be shared.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > limit) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace

// Follows links and accepts files of any owner, unlike read_own.
std::expected<std::string, std::string> read_all(const fs::path& path, std::size_t limit) {
  // Non-blocking, so opening a FIFO without a writer returns at once; the type is checked on the
  // descriptor itself, so nothing can be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_failure(errno);
  Fd held(fd);
  return read_fd(fd, limit);
}

// Leaves the descriptor open in every case. After an error, part of the bytes may already be
// written.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The folder holding `path`, opened by its path, and the last name.
std::expected<std::pair<Folder, std::string>, std::string> parent_and_name(const fs::path& path) {
  if (!path.has_filename()) return std::unexpected(fmt::format("{} names no file", text::path_text(path)));
  // An empty path cannot be opened, so a bare name is looked up in the current folder.
  auto dir = Folder::open(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!dir) return std::unexpected(dir.error());
  return std::pair{std::move(*dir), path.filename().native()};
}

}  // namespace

std::expected<std::pair<Folder, std::string>, std::string> folder_of(const fs::path& path) {
  return parent_and_name(path);
}

// A removed folder can still be held open, but its link count is then 0. A failing fstat counts as
// removed too.
bool removed(const Folder& folder) {
  struct stat st {};
  return ::fstat(folder.fd(), &st) != 0 || st.st_nlink == 0;
}

// The process id separates processes and the counter separates calls: "a.json" with ".tmp" in
// process 42 at count 7 gives ".a.json.42-7.tmp".
std::string unique_name(std::string_view name, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(".{}.{}-{}{}", name, static_cast<long>(::getpid()), counter.fetch_add(1), suffix);
}

std::expected<void, std::string> write_new(const fs::path& path, std::string_view bytes, unsigned mode) {
  // Always a new file: whatever sits at the name (a planted symlink, a left-over) is never
  // opened or written through. A left-over of a fixed name is removed, not followed.
  auto place = parent_and_name(path);
  if (!place) return std::unexpected(place.error());
  return place->first.write_new(place->second, bytes, mode);
}

std::expected<void, std::string> write_atomic_via(const fs::path& path, const fs::path& temporary,
                                                  std::string_view bytes) {
  // `temporary` may be a fixed name, so the lock has to cover both the write and the rename;
  // otherwise two writers of one target could replace each other's partial.
  auto lock = lock_for(path);
  std::lock_guard guard(*lock);
  if (auto written = write_new(temporary, bytes); !written) return written;
  return publish(temporary, path);
}

// Only makes up a path and reserves nothing; the file still has to be created there.
fs::path unique_sibling(const fs::path& path, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  return path.parent_path() / fmt::format(".{}.{}-{}{}", path.filename().native(), static_cast<long>(::getpid()),
                                          counter.fetch_add(1), suffix);
}

std::expected<void, std::string> publish(const fs::path& partial, const fs::path& target) {
  // renameat(2) moves a link itself and replaces one at the target without following either.
  auto from = parent_and_name(partial);
  if (!from) {
    // Without an open folder there is no descriptor to work with, so the removal is tried by path.
    remove_quietly(partial);
    return std::unexpected(from.error());
  }
  auto to = parent_and_name(target);
  // The partial does not outlive this failure either, and remove_tree covers the case that it is a
  // folder.
  if (!to) {
    (void)from->first.remove_tree(from->second);
    return std::unexpected(to.error());
  }
  return publish_at(from->first.fd(), from->second, to->first.fd(), to->second, partial);
}

void remove_quietly(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // "out/" has no file name, which parent_and_name would refuse; its parent path is "out".
  if (!normal.has_filename()) normal = normal.parent_path();
  auto place = parent_and_name(normal);
  if (place) (void)place->first.remove_tree(place->second);
}

// The parent folder must exist, since none is made here.
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  auto place = parent_and_name(path);
  if (!place) return std::unexpected(place.error());
  return place->first.write_atomic(place->second, bytes);
}

std::expected<void, std::string> write_settings_file(const fs::path& path, std::string_view bytes) {
  // Tested before anything is written, so the settings already on disk stay as they are. A size
  // equal to the limit passes.
  if (bytes.size() > kSettingsLimit)
    return std::unexpected(
        fmt::format("the settings are too large to save ({} bytes, at most {})", bytes.size(), kSettingsLimit));
  return write_atomic(path, bytes);
}

std::expected<void, std::string> write_settings_file(const Folder& folder, std::string_view name,
                                                     std::string_view bytes) {
  if (bytes.size() > kSettingsLimit)
    return std::unexpected(
        fmt::format("the settings are too large to save ({} bytes, at most {})", bytes.size(), kSettingsLimit));
  return folder.write_atomic(name, bytes);
}

// Follows links, and any error reads as false.
bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Follows links on the way, unlike make_real_folder. A folder that is already there is no error.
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
