/*
 * Works out where the data and cache folders lie, and creates and opens the data folder. The
 * resolve functions only compute paths from the environment or the account's home. Functions that
 * need the folder to exist go through make_data_dir first, which creates it or hands an existing
 * one to tighten_data_dir. Failures come back as error strings.
 */
#include "desktop/foundation/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/product.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, and the buffer is then 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 even when no entry matches, so result is checked too. pw_dir points into
  // buf, hence the copy into a path before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir && *result->pw_dir)
    return fs::path(result->pw_dir);
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> resolve_data_dir() {
  // The first-character test also turns down an empty value; with "data" or "" the home folder
  // decides.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / kBundleId;
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("unknown path"));
  return *home / ".local" / "share" / kBundleId;
}

std::expected<fs::path, std::string> resolve_cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / kBundleId;
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("unknown path"));
  return *home / ".cache" / kBundleId;
}

std::expected<void, std::string> make_data_dir(const fs::path& dir) {
  struct stat info {};
  // lstat sees the link itself, so even a dangling link counts as existing and is not created
  // over.
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(text::os_error(errno));
    if (auto made = files::create_dirs(dir.parent_path()); !made) return std::unexpected(made.error());
    // A data folder is private to its user.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(text::os_error(errno));
    return {};
  }
  return tighten_data_dir(dir);
}

// Only group and other bits are cleared: 0755 becomes 0700, while 0550 becomes 0500.
std::expected<void, std::string> tighten_data_dir(const fs::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    // A folder not made yet has nothing to tighten, which counts as success.
    if (errno == ENOENT) return {};
    return std::unexpected(text::os_error(errno));
  }
  // A folder made by an older build, or by hand, may be open to others; a symlinked data folder
  // is the user's own arrangement and keeps its target's mode.
  if (S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0 && ::chmod(dir.c_str(), info.st_mode & 0700) != 0)
    return std::unexpected(text::os_error(errno));
  return {};
}

std::expected<fs::path, std::string> ensure_data_dir(const fs::path& data) {
  if (auto made = make_data_dir(data); !made) return std::unexpected(made.error());
  return data;
}

std::expected<DataFolder, std::string> open_data_folder(const fs::path& data) {
  if (auto made = make_data_dir(data); !made) return std::unexpected(made.error());
  auto root = files::Folder::open(data);
  if (!root) return std::unexpected(root.error());
  return DataFolder{data, std::move(*root)};
}

std::expected<files::Folder, std::string> DataFolder::project(std::string_view id, bool create) const {
  // The id becomes part of a relative path, so "a/b" would name a deeper folder and ".." would
  // lead out of "projects".
  if (id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..")
    return std::unexpected(
        fmt::format("{} is not a name inside {}", text::path_text(fs::path(id)), text::path_text(path / "projects")));
  return root.sub(fmt::format("projects/{}", id), create);
}

std::expected<files::Folder, std::string> DataFolder::folder(std::string_view relative, bool create) const {
  return root.sub(relative, create);
}

std::expected<fs::path, std::string> models_dir(const fs::path& data) {
  auto folder = open_data_folder(data);
  if (!folder) return std::unexpected(folder.error());
  // Created through the open folder's handle; callers get just the path.
  auto models = folder->folder("models", /*create=*/true);
  if (!models) return std::unexpected(models.error());
  return data / "models";
}

fs::path fonts_dir(const fs::path& data) { return data / "fonts"; }

// Makes the folder, not the file, which may still be missing.
std::expected<fs::path, std::string> app_state_path(const fs::path& data) {
  auto dir = ensure_data_dir(data);
  if (!dir) return dir;
  return *dir / kAppStateFile;
}

std::expected<fs::path, std::string> import_settings_path(const fs::path& data) {
  auto dir = ensure_data_dir(data);
  if (!dir) return dir;
  return *dir / kImportSettingsFile;
}

}  // namespace kb
