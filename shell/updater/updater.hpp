// The self-updater's engine: asks the update service for a newer version, downloads and verifies
// its signed archive, unpacks it beside the install and swaps it in. GTK-free; the shell's
// plug-in operations call it off the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.hpp"
#include "core/util/progress.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/swap.hpp"
#include "shell/updater/unpack.hpp"

namespace kb::updater {

inline constexpr const char* kUpdateOriginVariable = "KETTLEBRIM_UPDATE_ORIGIN";
inline constexpr const char* kProduct = "kettlebrim";
inline constexpr const char* kTarget = "linux";
inline constexpr const char* kArch = "x86_64";

struct Settings {
  std::string manifest_url;
  // The one origin plain http may be used with (a loopback test service), as "http://host:port".
  std::optional<std::string> http_origin;
  std::string public_key;  // base64 of the public-key file
  std::string current_version;
  std::optional<std::filesystem::path> root;  // none: not installed from a release
  std::uint64_t max_archive_bytes = std::uint64_t{256} << 20;
  UnpackLimits unpack;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds manifest_timeout{30'000};
  WritableCheck writable;  // none: the process's own access rights
  ReadBack read_back;      // none: "install.json" read back and compared
};

// The manifest address from the configured template ("{{target}}", "{{arch}}",
// "{{current_version}}"), with scheme, host and port replaced by `origin_override` when
// `net::loopback_override` accepts it as an origin; plain http is then allowed to that origin alone.
void resolve_endpoint(Settings& settings, std::string_view endpoint_template, const char* origin_override);

// The offer as the page reads it: {"version", "currentVersion", "body"}.
json::Json offer_json(const Manifest& manifest, std::string_view current_version);

// A verified archive waiting to be installed, with the install's lock held until it is.
struct Downloaded {
  std::filesystem::path file;
  std::string version;
  std::shared_ptr<InstallLock> lock;  // none: `install` takes it
  // The work folder (make_work_folder) that holds `file` and takes the unpacked tree; none: the
  // file lies elsewhere and `install` makes a work folder of its own.
  std::filesystem::path folder;
};

struct DownloadOptions {
  // The archive's bytes: first with its head (none received yet, and the announced length),
  // then after each piece. None: not told.
  ByteProgress progress;
};

class Updater {
 public:
  explicit Updater(Settings settings);
  const Settings& settings() const { return settings_; }

  // A manifest for a version above the running one, none for no update (always none, without
  // asking, for a copy that can never update), or "update check failed: …".
  std::expected<std::optional<Manifest>, std::string> check() const;

  // Why this install can't update itself, when it can't.
  std::optional<std::string> refusal() const;

  // Refusal checks, the install's lock (kUpdateBusy while another update holds it), the sweep
  // of an interrupted update's work folders, a fresh check, then the archive, streamed into a
  // new work folder beside the root and verified.
  std::expected<Downloaded, std::string> download(const DownloadOptions& options = {}) const;

  // Unpacks a verified archive, checks the new tree and swaps it in. The archive file and the
  // work folder are removed.
  std::expected<void, std::string> install(const Downloaded& downloaded) const;

 private:
  bool url_allowed(std::string_view url) const;
  Settings settings_;
};

}  // namespace kb::updater
