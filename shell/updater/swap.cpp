#include "shell/updater/swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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

void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  auto prefix = leftover_prefix(root);
  std::vector<fs::path> found;
  for (fs::directory_iterator it(root.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  for (const auto& path : found) remove_tree(path);
}

}  // namespace kb::updater
