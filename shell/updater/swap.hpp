// Replaces the install root with an unpacked tree in one step (an exchange of the two folders)
// and puts the old tree back when the new one can't be read in its place; the marked folders an
// update works in, and the sweep of those an interrupted update left.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kb::updater {

// Reads the swapped-in root back; an error makes the swap roll back. Tests replace it.
using ReadBack = std::function<std::expected<void, std::string>(const std::filesystem::path& root)>;

// Exchanges `staged` (a folder on the root's file system) with `root`, checks the result with
// `read_back`, and removes the old tree. On failure `root` holds the tree it held before;
// `staged` is removed.
std::expected<void, std::string> swap_in(const std::filesystem::path& root, const std::filesystem::path& staged,
                                         const ReadBack& read_back);

// The folder one update works in, "{root}.update-XXXXXX" beside the root (mode 0700): the
// download and the unpacked tree go inside it. Its first entry is kUpdateMarker, made with
// O_EXCL before anything else, holding a random token and the root's path: what proves to a
// later sweep that the updater made the folder for this install.
std::expected<std::filesystem::path, std::string> make_work_folder(const std::filesystem::path& root);

inline constexpr const char* kUpdateMarker = "kettlebrim-update.marker";

// Removes a work folder and all it holds, its marker last, so an interruption leaves what the
// sweep still recognises. Never follows a link inside it.
void remove_work_folder(const std::filesystem::path& folder);

class InstallLock;

// Removes what an earlier, interrupted update left beside the root, under the install's lock:
// only a real folder of the form "{root}.update-XXXXXX", owned by this user, whose marker is a
// regular file naming this root. Nothing else is touched, whatever its name, and no link is
// followed. Without a lock actually held (a file system without locks) nothing is removed.
void remove_leftovers(const InstallLock& lock, const std::filesystem::path& root);

// An exclusive lock on the root's parent folder, held while one update is downloaded and
// installed: a second update (in this process or another) is refused instead of sweeping the
// first one's files away. Released when the last copy is dropped.
class InstallLock {
 public:
  InstallLock(int fd, bool held) : fd_(fd), held_(held) {}
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

  // The parent folder, opened once: the sweep works relative to it.
  int folder() const { return fd_; }
  // False where the file system takes no locks: the update goes ahead, the sweep does not.
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

inline constexpr const char* kUpdateBusy = "An update is already being installed.";

// The lock, or kUpdateBusy when another update holds it, or why the folder could not be locked.
std::expected<std::shared_ptr<InstallLock>, std::string> lock_install(const std::filesystem::path& root);

}  // namespace kb::updater
