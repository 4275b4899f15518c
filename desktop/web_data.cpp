#include "desktop/web_data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/data_dir.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// Moves the earlier folder to `target` when it is a real folder of this user's; anything else
// (nothing there, a link, another user's folder, another file system) stays where it is.
void adopt_earlier(const fs::path& earlier, const fs::path& target) {
  struct stat info {};
  if (earlier.empty() || ::lstat(earlier.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return;
  if (std::rename(earlier.c_str(), target.c_str()) != 0) {
    log::app()->warn("the web view's earlier data stays in {} error={}", earlier.string(), text::os_error(errno));
    return;
  }
  log::app()->info("moved the web view's data from {} into {}", earlier.string(), target.string());
}

}  // namespace

std::expected<WebDataFolders, std::string> prepare_web_data(const fs::path& data, const fs::path& earlier) {
  auto dir = ensure_data_dir(data);
  if (!dir) return std::unexpected(dir.error());
  auto cache = resolve_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  WebDataFolders folders{*dir / "webview", *cache};
  struct stat info {};
  if (::lstat(folders.data.c_str(), &info) != 0 && errno == ENOENT) adopt_earlier(earlier, folders.data);
  if (auto made = files::make_real_folder(*dir, folders.data); !made) return std::unexpected(made.error());
  if (auto made = make_data_dir(folders.cache); !made) return std::unexpected(made.error());
  return folders;
}

}  // namespace kb
