// The shell configuration compiled into the program: identity, the one window, the security
// policy, the local-file scheme's scope, the updater's settings and the capability that
// decides which plug-in operations the page may call. Nothing of it changes at run time.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/web_assets.hpp"

namespace kb::shell {

inline constexpr std::string_view kAppScheme = "kettlebrim";
inline constexpr std::string_view kAppOrigin = "kettlebrim://localhost";
inline constexpr std::string_view kFileScheme = "kbfile";

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the entry page, under the application scheme
  int width = 0;    // inner (page) size in logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool private_browsing = false;
  bool zoom_hotkeys = false;
  bool developer_tools = false;
};

struct UpdaterConfig {
  std::string endpoint;  // "{{target}}", "{{arch}}", "{{current_version}}" are replaced
  std::string pubkey;    // base64 of the minisign public-key file
  std::string install_mode;
};

// The resolved capability for the window "main": the plug-in operations the page may call.
struct Capability {
  std::string window;
  std::set<std::string, std::less<>> allowed;
  std::vector<std::string> opener_url_patterns;  // "mailto:*", …

  bool allows(std::string_view operation) const { return allowed.contains(operation); }
  bool url_allowed(std::string_view url) const;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  // The policy text with "{media}" where the media server's origin goes and "{scripts}"
  // where the script hashes go.
  std::string csp_template;
  std::vector<std::string> asset_scope;  // "$APPDATA/projects/**", "$APPDATA/fonts/**"
  UpdaterConfig updater;
  Capability capability;
  // The plug-ins the shell registers, in registration order.
  std::vector<std::string> plugins;
};

struct ShellContext {
  ShellConfig config;
  PackageInfo package;
  WebAssetTable assets;
  std::span<const unsigned char> window_icon;  // PNG bytes
};

// The end-to-end tests' own operations: admitted without the capability, and only when the
// program was started with --automation.
inline constexpr std::string_view kAutomationPrefix = "automation.";

// Why the page may not call a plug-in operation ("Command {} not allowed by ACL"), or
// nothing when the call is admitted.
std::optional<std::string> refuse_operation(const Capability& capability, std::string_view operation, bool automation);

// Fills the context from constants; the asset table is moved in.
ShellContext build_context(WebAssetTable assets);

// The policy served with every response: the template with the script hashes and the media
// server's origin filled in.
std::string content_security_policy(const ShellConfig& config, const WebAssetTable& assets,
                                    std::string_view media_origin);

}  // namespace kb::shell
