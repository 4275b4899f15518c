#include "shell/updater/swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"

namespace kb::updater {

namespace fs = std::filesystem;

namespace {

std::string work_prefix(const fs::path& root) { return root.filename().string() + ".update-"; }

// The random part mkdtemp puts in place of "XXXXXX".
bool random_part(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// The marker: "kettlebrim update {token}\n{root}", the token 32 lower-case hexadecimal digits.
constexpr std::string_view kMarkerHead = "kettlebrim update ";
constexpr std::size_t kTokenLength = 32;
constexpr std::size_t kMarkerLimit = 64 * 1024;

std::string marker_text(std::string_view token, const fs::path& root) {
  return std::string(kMarkerHead) + std::string(token) + "\n" + root.native();
}

bool marks(std::string_view text, const fs::path& root) {
  if (!text.starts_with(kMarkerHead)) return false;
  text.remove_prefix(kMarkerHead.size());
  if (text.size() <= kTokenLength || text[kTokenLength] != '\n') return false;
  for (char c : text.substr(0, kTokenLength))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return text.substr(kTokenLength + 1) == root.native();
}

std::expected<std::string, std::string> random_token() {
  unsigned char bytes[kTokenLength / 2];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return std::unexpected(text::os_error(errno));
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

std::string os_failure(int error) {
  return error == ENOSPC || error == EDQUOT ? std::string("the disk is full") : text::os_error(error);
}

struct Fd {
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// A folder entry opened without following a link; -1 for anything else.
int open_folder_at(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the open folder `dir`, "." and ".." left out.
std::vector<std::string> entries(int dir) {
  std::vector<std::string> names;
  int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    ::close(own);
    return names;
  }
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Removes what the open folder `dir` holds, except `keep`, through descriptors only: a link is
// removed as a link and a folder is entered by its descriptor, so nothing outside is reached
// even if names change meanwhile. False when something stayed.
bool remove_contents(int dir, std::string_view keep, int depth = 0) {
  bool all = true;
  for (const auto& name : entries(dir)) {
    if (name == keep) continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR || depth > 256) {
      all = false;
      continue;
    }
    Fd sub(open_folder_at(dir, name.c_str()));
    if (sub.fd < 0 || !remove_contents(sub.fd, {}, depth + 1) || ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
      all = false;
  }
  return all;
}

// Removes the open work folder `folder`, named `name` in `parent`: its contents, then its marker,
// then the folder itself (which only goes when empty, whatever is at the name by then).
void remove_work_folder_at(int parent, int folder, const std::string& name, const fs::path& shown) {
  if (!remove_contents(folder, kUpdateMarker) || ::unlinkat(folder, kUpdateMarker, 0) != 0 ||
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
    log::app()->warn("could not remove all of {}", shown.string());
}

// Whether the open folder was made by this user's updater for `root`: a marker of its own, a
// regular file of this user (never reached through a link), naming this very root.
bool made_for(int folder, const fs::path& root) {
  struct stat info {};
  if (::fstat(folder, &info) != 0 || info.st_uid != ::geteuid()) return false;
  Fd marker(::openat(folder, kUpdateMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (marker.fd < 0 || ::fstat(marker.fd, &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || static_cast<std::size_t>(info.st_size) > kMarkerLimit)
    return false;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(marker.fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return marks(text, root);
}

std::expected<void, std::string> exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(text::os_error(errno));
  return {};
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) log::app()->warn("could not remove {}: {}", path.string(), ec.message());
}

}  // namespace

std::expected<void, std::string> swap_in(const fs::path& root, const fs::path& staged, const ReadBack& read_back) {
  if (auto swapped = exchange(staged, root); !swapped) {
    remove_tree(staged);
    return std::unexpected("could not swap in the new version: " + swapped.error());
  }
  // `staged` now holds the old tree.
  if (auto check = read_back(root); !check) {
    if (auto back = exchange(staged, root); !back) {
      // Both trees are still there; the log says where the old one is.
      log::app()->error("could not put back the old version from {}: {}", staged.string(), back.error());
      return std::unexpected("the new version could not be read and the old one could not be put back: " +
                             back.error());
    }
    remove_tree(staged);
    return std::unexpected("the new version could not be read back; the old one is in place: " + check.error());
  }
  remove_tree(staged);
  return {};
}

std::expected<fs::path, std::string> make_work_folder(const fs::path& root) {
  auto token = random_token();
  if (!token) return std::unexpected(token.error());
  std::string pattern = (root.parent_path() / (work_prefix(root) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return std::unexpected(os_failure(errno));
  fs::path folder(buffer.data());
  auto marked = [&]() -> std::expected<void, std::string> {
    Fd dir(open_folder_at(AT_FDCWD, folder.c_str()));
    if (dir.fd < 0) return std::unexpected(os_failure(errno));
    // The first entry, before any byte of the update: a folder without it is never ours.
    Fd marker(::openat(dir.fd, kUpdateMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (marker.fd < 0) return std::unexpected(os_failure(errno));
    auto written = files::write_all(marker.fd, marker_text(*token, root));
    if (written && ::fsync(marker.fd) != 0) written = std::unexpected(os_failure(errno));
    if (!written) ::unlinkat(dir.fd, kUpdateMarker, 0);
    return written;
  }();
  if (!marked) {
    ::rmdir(folder.c_str());
    return std::unexpected(marked.error());
  }
  return folder;
}

void remove_work_folder(const fs::path& folder) {
  Fd parent(open_folder_at(AT_FDCWD, folder.parent_path().c_str()));
  if (parent.fd < 0) return;
  Fd dir(open_folder_at(parent.fd, folder.filename().c_str()));
  if (dir.fd < 0) return;
  remove_work_folder_at(parent.fd, dir.fd, folder.filename().string(), folder);
}

void remove_leftovers(const InstallLock& lock, const fs::path& root) {
  // Without the lock another update's folder can't be told from an interrupted one's.
  if (!lock.held()) return;
  const std::string prefix = work_prefix(root);
  for (const auto& name : entries(lock.folder())) {
    std::string_view rest = name;
    if (!rest.starts_with(prefix) || !random_part(rest.substr(prefix.size()))) continue;
    Fd dir(open_folder_at(lock.folder(), name.c_str()));
    if (dir.fd < 0 || !made_for(dir.fd, root)) continue;
    log::app()->info("removing what an interrupted update left in {}", name);
    remove_work_folder_at(lock.folder(), dir.fd, name, root.parent_path() / name);
  }
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<InstallLock>, std::string> lock_install(const fs::path& root) {
  int fd = ::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("could not open the install's folder: " + text::os_error(errno));
  // flock belongs to this open file: a second update in the same process is refused too.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!held) {
    int error = errno;
    // A file system without locks still takes the update, as it did before there was a lock.
    if (error == ENOLCK || error == EOPNOTSUPP) {
      log::app()->warn("updating without a lock on {}: {}", root.parent_path().string(), text::os_error(error));
    } else {
      ::close(fd);
      if (error == EWOULDBLOCK) return std::unexpected(std::string(kUpdateBusy));
      return std::unexpected("could not lock the install's folder: " + text::os_error(error));
    }
  }
  return std::make_shared<InstallLock>(fd, held);
}

}  // namespace kb::updater
