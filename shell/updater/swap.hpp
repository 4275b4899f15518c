// Replaces the install root with an unpacked tree in one step (an exchange of the two folders)
// and puts the old tree back when the new one can't be read in its place.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kb::updater {

// Reads the swapped-in root back; an error makes the swap roll back. Tests replace it.
using ReadBack = std::function<std::expected<void, std::string>(const std::filesystem::path& root)>;

// Exchanges `staged` (a sibling of `root`) with `root`, checks the result with `read_back`, and
// removes the old tree. On failure `root` holds the tree it held before; `staged` is removed.
std::expected<void, std::string> swap_in(const std::filesystem::path& root, const std::filesystem::path& staged,
                                         const ReadBack& read_back);

// A fresh, empty sibling folder "{root}.update-XXXXXX".
std::expected<std::filesystem::path, std::string> make_staging_folder(const std::filesystem::path& root);
// A fresh sibling name "{root}.update-XXXXXX.part" for the download, held by an empty file made
// there until the download replaces it with its own.
std::expected<std::filesystem::path, std::string> make_download_file(const std::filesystem::path& root);

// Whether `name` is one the updater makes beside the root: a staging folder
// "{root}.update-XXXXXX" or a download "{root}.update-XXXXXX.part", X being a letter or digit.
bool is_update_leftover_name(const std::filesystem::path& root, std::string_view name);

// Removes what an earlier, interrupted update left beside the root: only folders and files whose
// names the updater makes, never another file that merely starts the same way.
void remove_leftovers(const std::filesystem::path& root);

// An exclusive lock on the root's parent folder, held while one update is downloaded and
// installed: a second update (in this process or another) is refused instead of sweeping the
// first one's files away. Released when the last copy is dropped.
class InstallLock {
 public:
  explicit InstallLock(int fd) : fd_(fd) {}
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

 private:
  int fd_;
};

inline constexpr const char* kUpdateBusy = "An update is already being installed.";

// The lock, or kUpdateBusy when another update holds it, or why the folder could not be locked.
std::expected<std::shared_ptr<InstallLock>, std::string> lock_install(const std::filesystem::path& root);

}  // namespace kb::updater
