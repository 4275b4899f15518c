/*
 * Works out whether the running copy can be replaced, and the sentence the user reads when it
 * can't. running_install_root finds the folder, read_install_info reads its "install.json" through
 * the Record mapping, and install_refusal asks never_updates for lasting reasons before it tests
 * the parent folder. An empty result from the two refusal functions means no objection, while an
 * empty root is itself a reason to refuse.
 */
#include "shell/updater/install.hpp"

#include <unistd.h>

#include <system_error>

#include "core/util/files.hpp"
#include "core/util/json.hpp"

template <>
struct kb::json::Record<kb::updater::InstallInfo> {
  static constexpr std::string_view name = "InstallInfo";
  static constexpr auto fields = std::make_tuple(
      required("product", &kb::updater::InstallInfo::product), required("target", &kb::updater::InstallInfo::target),
      required("arch", &kb::updater::InstallInfo::arch), required("version", &kb::updater::InstallInfo::version),
      field("managed", &kb::updater::InstallInfo::managed));
};

namespace kb::updater {

namespace fs = std::filesystem;

std::expected<InstallInfo, std::string> read_install_info(const fs::path& root) {
  auto bytes = files::read_all(root / kInstallFile);
  if (!bytes) return std::unexpected(bytes.error());
  return json::read_text<InstallInfo>(*bytes);
}

std::optional<fs::path> running_install_root() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto root = exe.parent_path();
  if (!fs::is_regular_file(root / kInstallFile, ec)) return std::nullopt;
  return root;
}

// Creating or renaming entries takes search permission on the folder as well as write permission.
bool folder_writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

std::optional<std::string> never_updates(const std::optional<fs::path>& root) {
  static const std::string not_release =
      "This copy of Kettlebrim was not installed from a release, so it can't update itself.";
  if (!root) return not_release;
  static const std::string managed = "Kettlebrim was installed by your package manager. Update it there.";
  auto normal = root->lexically_normal();
  // "/usr/lib/kettlebrim" gives "lib/kettlebrim" and counts as managed without reading
  // "install.json"; "/opt/kettlebrim" gives "../opt/kettlebrim" and goes on to the file.
  auto rel = normal.lexically_relative("/usr");
  if (!rel.empty() && *rel.begin() != "..") return managed;
  auto info = read_install_info(*root);
  if (!info) return not_release;
  if (info->managed) return managed;
  return std::nullopt;
}

std::optional<std::string> install_refusal(const std::optional<fs::path>& root, const WritableCheck& writable) {
  if (auto why = never_updates(root)) return why;
  // `root` holds a value here, since never_updates refuses an empty one. A trailing slash leaves
  // no file name: "/opt/kettlebrim/" needs two parent steps to reach "/opt", "/opt/kettlebrim"
  // just one.
  auto normal = root->lexically_normal();
  // The new tree is unpacked beside the root and swapped with it: the parent must take both.
  auto parent = normal.has_filename() ? normal.parent_path() : normal.parent_path().parent_path();
  if (!(writable ? writable(parent) : folder_writable(parent)))
    return "Kettlebrim can't update itself: " + parent.string() + " is not writable.";
  return std::nullopt;
}

}  // namespace kb::updater
