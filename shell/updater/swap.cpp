#include "shell/updater/swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/util/log.hpp"
#include "core/util/text.hpp"

namespace kb::updater {

namespace fs = std::filesystem;

namespace {

std::string leftover_prefix(const fs::path& root) { return root.filename().string() + ".update-"; }

// The random part mkdtemp and mkostemps put in place of "XXXXXX".
bool random_part(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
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

std::expected<fs::path, std::string> make_staging_folder(const fs::path& root) {
  std::string pattern = (root.parent_path() / (leftover_prefix(root) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return std::unexpected(text::os_error(errno));
  return fs::path(buffer.data());
}

std::expected<fs::path, std::string> make_download_file(const fs::path& root) {
  std::string pattern = (root.parent_path() / (leftover_prefix(root) + "XXXXXX.part")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = ::mkostemps(buffer.data(), 5, O_CLOEXEC);
  if (fd < 0) return std::unexpected(text::os_error(errno));
  ::close(fd);
  return fs::path(buffer.data());
}

bool is_update_leftover_name(const fs::path& root, std::string_view name) {
  auto prefix = leftover_prefix(root);
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.ends_with(".part")) name.remove_suffix(5);
  return random_part(name);
}

void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!is_update_leftover_name(root, name)) continue;
    // A staging folder is a folder and a download a file, both made by us, never a link.
    std::error_code type_ec;
    auto type = it->symlink_status(type_ec).type();
    bool download = name.ends_with(".part");
    if (type_ec || type != (download ? fs::file_type::regular : fs::file_type::directory)) continue;
    found.push_back(it->path());
  }
  for (const auto& path : found) remove_tree(path);
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<InstallLock>, std::string> lock_install(const fs::path& root) {
  int fd = ::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("could not open the install's folder: " + text::os_error(errno));
  auto lock = std::make_shared<InstallLock>(fd);
  // flock belongs to this open file: a second update in the same process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EWOULDBLOCK) return std::unexpected(std::string(kUpdateBusy));
    // A file system without locks still takes the update, as it did before there was a lock.
    if (error == ENOLCK || error == EOPNOTSUPP) {
      log::app()->warn("updating without a lock on {}: {}", root.parent_path().string(), text::os_error(error));
      return lock;
    }
    return std::unexpected("could not lock the install's folder: " + text::os_error(error));
  }
  return lock;
}

}  // namespace kb::updater
