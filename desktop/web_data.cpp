#include "desktop/web_data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/data_dir.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

// Moves the earlier folder into `data` as "webview" when it is a real folder of this user's;
// anything else (nothing there, a link, another user's folder, another file system) stays where
// it is. The earlier folder is looked at and moved by name in its parent, never through a link.
void adopt_earlier(const fs::path& earlier, const files::Folder& data) {
  if (earlier.empty() || !earlier.has_filename()) return;
  auto parent = files::Folder::open(earlier.parent_path());
  if (!parent) return;
  const std::string name = earlier.filename().string();
  auto info = parent->stat(name);
  if (!info || !S_ISDIR(info->st_mode) || info->st_uid != ::getuid()) return;
  if (auto moved = parent->rename(name, data, "webview"); !moved) {
    log::app()->warn("the web view's earlier data stays in {} error={}", earlier.string(), moved.error());
    return;
  }
  log::app()->info("moved the web view's data from {} into {}", earlier.string(), data.path_of("webview").string());
}

}  // namespace

std::expected<WebDataFolders, std::string> prepare_web_data(const fs::path& data, const fs::path& earlier) {
  auto folder = open_data_folder(data);
  if (!folder) return std::unexpected(folder.error());
  auto cache = resolve_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  // The web view is handed the path of "webview"; the folder itself is made a real one of ours.
  WebDataFolders folders{data / "webview", *cache};
  if (!folder->root.exists("webview")) adopt_earlier(earlier, folder->root);
  if (auto made = folder->folder("webview", /*create=*/true); !made) return std::unexpected(made.error());
  if (auto made = make_data_dir(folders.cache); !made) return std::unexpected(made.error());
  return folders;
}

}  // namespace kb
