// The application data folder and the path functions of its items.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/files.hpp"

namespace kb {

// "$XDG_DATA_HOME/<bundle id>" when XDG_DATA_HOME is absolute, else "<home>/.local/share/<bundle id>";
// the home is HOME when set and not empty, else the account's home. Error: "unknown path".
std::expected<std::filesystem::path, std::string> resolve_data_dir();

// "$XDG_CACHE_HOME/<bundle id>" when XDG_CACHE_HOME is absolute, else "<home>/.cache/<bundle id>":
// what the app can make again (the web view's cache), kept out of the data folder. Nothing is
// created. Error: "unknown path".
std::expected<std::filesystem::path, std::string> resolve_cache_dir();

// The one way the data folder comes to exist, whoever writes first: created with its missing
// parents, the folder itself mode 0700; an existing one is tightened like tighten_data_dir.
std::expected<void, std::string> make_data_dir(const std::filesystem::path& dir);
// An existing data folder with group or other bits becomes 0700 (done at start-up).
std::expected<void, std::string> tighten_data_dir(const std::filesystem::path& dir);

// The data folder as the application holds it: opened once (a link the user made at its own
// path is followed), and every folder below it reached from `root` without following a link.
// A caller takes the handle it works in from here and does everything below it through it:
//   data.root.sub("crashes", true, 0700)         the crash reports
//   data.project(id, true)                       "projects/<id>", then ->sub("exports", true)…
//   data.folder("fonts" | "models" | "downloads" | "tools", create)
// Errors are the layer's texts ("… is not a folder of its own (a link or a file is in its place)").
struct DataFolder {
  std::filesystem::path path;
  files::Folder root;

  // "projects/<id>"; `id` must be one name. Error: "{id} is not a name inside {projects}", or
  // the layer's texts.
  std::expected<files::Folder, std::string> project(std::string_view id, bool create = false) const;
  // A folder of the data folder by its relative name ("fonts", "models", "downloads", "tools",
  // "crashes", "projects"), made mode 0777 before the umask when `create`.
  std::expected<files::Folder, std::string> folder(std::string_view relative, bool create = false) const;
};

// The data folder `data` made (make_data_dir, mode 0700) and opened. Error: the system's text.
std::expected<DataFolder, std::string> open_data_folder(const std::filesystem::path& data);

// The data folder `data`, through make_data_dir.
std::expected<std::filesystem::path, std::string> ensure_data_dir(const std::filesystem::path& data);

// "models", created with its parents.
std::expected<std::filesystem::path, std::string> models_dir(const std::filesystem::path& data);
// "fonts"; not created.
std::filesystem::path fonts_dir(const std::filesystem::path& data);
// The settings files, by their names in the data folder or by path (the data folder is then
// created first).
inline constexpr const char* kAppStateFile = "app-state.json";
inline constexpr const char* kImportSettingsFile = "import-settings.json";
std::expected<std::filesystem::path, std::string> app_state_path(const std::filesystem::path& data);
std::expected<std::filesystem::path, std::string> import_settings_path(const std::filesystem::path& data);

}  // namespace kb
