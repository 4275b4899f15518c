// The Linux install the updater replaces: a folder holding the executable "kettlebrim" and
// "install.json", which says what was installed and whether a package manager owns it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kb::updater {

inline constexpr const char* kInstallFile = "install.json";
inline constexpr const char* kExecutableName = "kettlebrim";

struct InstallInfo {
  std::string product;
  std::string target;
  std::string arch;
  std::string version;
  bool managed = false;
};

std::expected<InstallInfo, std::string> read_install_info(const std::filesystem::path& root);

// The install root: the folder of the running executable when it holds "install.json".
std::optional<std::filesystem::path> running_install_root();

// Whether the process may create and rename entries in a folder; tests replace it (they run as
// root, for whom every folder is writable).
using WritableCheck = std::function<bool(const std::filesystem::path& folder)>;
bool folder_writable(const std::filesystem::path& folder);

// Why this copy can never be replaced by the updater (not unpacked from a release, or owned by
// a package manager), as the user reads it; none when it is a release the updater may manage.
std::optional<std::string> never_updates(const std::optional<std::filesystem::path>& root);

// The reason this install can't be replaced by the updater now, as the user reads it; none when
// it can.
std::optional<std::string> install_refusal(const std::optional<std::filesystem::path>& root,
                                           const WritableCheck& writable);

}  // namespace kb::updater
