// The small settings files: "app-state.json" and "import-settings.json".
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/download/signin_browser.hpp"
#include "core/util/files.hpp"
#include "core/util/json.hpp"
#include "core/util/settings_json.hpp"
#include "core/util/text.hpp"

namespace kb {

struct ImportSettings {
  std::optional<SigninBrowser> signin_browser;
  bool cloud_transcription = false;
};

struct AppState {
  bool onboarded = false;
};

// The keys a settings record reads: its declared fields, or the list its own reader names.
template <class T>
std::vector<std::string_view> settings_keys() {
  if constexpr (json::IsRecord<T>) {
    return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; },
                      json::Record<T>::fields);
  } else {
    return {json::Codec<T>::keys.begin(), json::Codec<T>::keys.end()};
  }
}

// Reads the settings file `name` of `folder`; any problem (unreadable, a link or another user's
// file, not UTF-8, malformed, wrong type, duplicate key) gives the record's defaults. The file is
// never touched. Inside the top-level maps named in `maps_allowing_repeats` a repeated key is
// allowed (the later value wins).
template <class T>
T load_settings(const files::Folder& folder, std::string_view name,
                std::initializer_list<std::string_view> maps_allowing_repeats = {}) {
  auto bytes = folder.read(name, files::kSettingsLimit);
  if (!bytes || !text::valid_utf8(*bytes)) return T{};
  auto parsed = json::parse_settings(*bytes, settings_keys<T>(), maps_allowing_repeats);
  if (!parsed) return T{};
  auto value = json::read<T>(*parsed);
  return value ? *value : T{};
}

// Said for a settings file that a full disk kept from being written.
inline constexpr const char* kNoSpaceForSettings =
    "There isn't enough free space to save your settings. Free up some space and try again.";

// A settings file's write as the file `name` of `folder`, a full disk said as kNoSpaceForSettings.
std::expected<void, std::string> write_settings(const files::Folder& folder, std::string_view name,
                                                std::string_view text);

// The same for a file of the data folder itself, by its path: the data folder is opened (a link
// the user made there is followed) and the file read through it, never through a link. No path
// gives the defaults.
template <class T>
T load_settings(const std::expected<std::filesystem::path, std::string>& path,
                std::initializer_list<std::string_view> maps_allowing_repeats = {}) {
  if (!path) return T{};
  auto folder = files::Folder::open(path->parent_path());
  if (!folder) return T{};
  return load_settings<T>(*folder, path->filename().string(), maps_allowing_repeats);
}

// Writes a record pretty-printed as the file `name` of `folder`, through a new temporary and a
// rename; a text past the readers' limit is refused.
template <class T>
std::expected<void, std::string> save_settings(const files::Folder& folder, std::string_view name, const T& value) {
  auto text = json::dump_pretty(json::write(value));
  if (!text) return std::unexpected(text.error());
  return write_settings(folder, name, *text);
}

// The same for a file of the data folder itself, by its path (as load_settings).
template <class T>
std::expected<void, std::string> save_settings(const std::expected<std::filesystem::path, std::string>& path,
                                               const T& value) {
  if (!path) return std::unexpected(path.error());
  auto folder = files::Folder::open(path->parent_path());
  if (!folder) return std::unexpected(folder.error());
  return save_settings(*folder, path->filename().string(), value);
}

// The files of the data folder `data`.
ImportSettings load_import_settings(const std::filesystem::path& data);
AppState load_app_state(const std::filesystem::path& data);

}  // namespace kb

template <>
struct kb::json::Record<kb::ImportSettings> {
  static constexpr std::string_view name = "ImportSettings";
  static constexpr auto fields = std::make_tuple(field("signin_browser", &ImportSettings::signin_browser),
                                                 field("cloud_transcription", &ImportSettings::cloud_transcription));
};

template <>
struct kb::json::Record<kb::AppState> {
  static constexpr std::string_view name = "AppState";
  static constexpr auto fields = std::make_tuple(field("onboarded", &AppState::onboarded));
};
