/*
 * Builds the shell's fixed settings and answers two questions from them: may the page call an
 * operation, and which content security policy goes out with the pages. build_context fills a
 * ShellContext from constants and build macros and takes over the asset table. Its capability is
 * what refuse_operation checks an operation name against, and its policy template is what
 * content_security_policy completes with script hashes and the media origin. The latter two only
 * read their arguments and keep no state between calls, so the context has to be built first and
 * can then be queried in any order.
 */
#include "config/shell_config.hpp"

#include <utility>

#include "config/window_icon.hpp"

#ifndef KB_UPDATE_ENDPOINT
#error "KB_UPDATE_ENDPOINT and KB_UPDATE_PUBKEY come from shell/updater/deps.cmake"
#endif

namespace kb::shell {

namespace {

// The operations the one compiled-in capability grants to the window "main".
const char* const kAllowedOperations[] = {
    // Application (core)
    "app.name",
    "app.version",
    "app.identifier",
    "app.bundle_type",
    "app.shell_version",
    "app.supports_multiple_windows",
    "app.register_listener",
    "app.remove_listener",
    // Events (core)
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",
    // Images (core)
    "image.new",
    "image.from_bytes",
    "image.from_path",
    "image.rgba",
    "image.size",
    // Menus (core)
    "menu.new",
    "menu.create_default",
    "menu.items",
    "menu.get",
    "menu.text",
    "menu.is_checked",
    "menu.is_enabled",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.set_text",
    "menu.set_icon",
    "menu.set_accelerator",
    "menu.set_checked",
    "menu.set_enabled",
    "menu.popup",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.set_as_windows_menu",
    "menu.set_as_help_menu",
    // Paths (core)
    "path.basename",
    "path.dirname",
    "path.extname",
    "path.is_absolute",
    "path.join",
    "path.normalize",
    "path.resolve",
    "path.resolve_directory",
    // Resources (core)
    "resources.close",
    // Tray (core)
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_icon_as_template",
    "tray.set_menu",
    "tray.set_show_menu_on_left_click",
    "tray.set_menu_on_left_click",
    "tray.set_title",
    "tray.set_tooltip",
    "tray.set_visible",
    "tray.set_temp_dir_path",
    // Web views (core)
    "webview.get_all_webviews",
    "webview.webview_position",
    "webview.webview_size",
    "webview.toggle_devtools",
    // Windows (core)
    "window.get_all_windows",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.scale_factor",
    "window.title",
    "window.theme",
    "window.is_always_on_top",
    "window.is_closable",
    "window.is_decorated",
    "window.is_enabled",
    "window.is_focused",
    "window.is_fullscreen",
    "window.is_maximizable",
    "window.is_maximized",
    "window.is_minimizable",
    "window.is_minimized",
    "window.is_resizable",
    "window.is_visible",
    "window.available_monitors",
    "window.current_monitor",
    "window.primary_monitor",
    "window.monitor_from_point",
    "window.cursor_position",
    "window.activity_name",
    "window.scene_identifier",
    "window.start_dragging",
    "window.toggle_maximize",
    // Dialogs
    "dialog.open",
    // Notifications
    "notification.is_permission_granted",
    "notification.check_permissions",
    "notification.request_permission",
    "notification.permission_state",
    "notification.notify",
    "notification.show",
    "notification.batch",
    "notification.get_pending",
    "notification.get_active",
    "notification.cancel",
    "notification.remove_active",
    "notification.create_channel",
    "notification.delete_channel",
    "notification.list_channels",
    "notification.register_action_types",
    "notification.register_listener",
    "notification.remove_listener",
    // The screen reader's announcements
    "announcer.say",
    // URL opener
    "opener.open_url",
    "opener.reveal_item",
    // Process
    "process.restart",
    // Updater
    "updater.check",
    "updater.download",
    "updater.install",
    "updater.download_and_install",
};

bool matches(std::string_view pattern, std::string_view text) {
  // Patterns are a literal prefix followed by one trailing "*".
  if (!pattern.empty() && pattern.back() == '*') {
    // Only this function's own view is shortened, not the stored pattern. A lone "*" becomes an
    // empty prefix and matches every text.
    pattern.remove_suffix(1);
    // substr stops at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, pattern.size()) == pattern;
  }
  return pattern == text;
}

}  // namespace

bool Capability::url_allowed(std::string_view url) const {
  for (const auto& p : opener_url_patterns) {
    if (matches(p, url)) return true;
  }
  return false;
}

ShellContext build_context(WebAssetTable assets) {
  ShellContext ctx;
  ShellConfig& c = ctx.config;
  c.product_name = KB_PRODUCT_NAME;
  c.version = KB_APP_VERSION;
  c.identifier = "com.quillfenworks.kettlebrim";

  // The capability below names the same window label; the two have to be changed together.
  c.window.label = "main";
  c.window.title = KB_PRODUCT_NAME;
  c.window.url = std::string(kAppOrigin) + "/index.html";
  c.window.width = 1280;
  c.window.height = 800;
  c.window.min_width = 960;
  c.window.min_height = 640;
#ifdef NDEBUG
  c.window.developer_tools = false;
#else
  c.window.developer_tools = true;
#endif

  const std::string file = std::string(kFileScheme) + ":";
  const std::string file_loopback = "http://" + std::string(kFileScheme) + ".localhost";
  // Script modules come from the embedded interface: 'self' plus their hashes (WebKit blocks
  // ES modules under a hash-only list). User fonts load through the local-file scheme, media
  // plays from the loopback media server, and the page fetches only local files.
  c.csp_template =
      "default-src 'self'; "
      "script-src 'self'{scripts}; "
      "img-src 'self' " +
      file + " " + file_loopback +
      " data: blob:; "
      "media-src 'self' " +
      file + " " + file_loopback +
      " {media} blob:; "
      "style-src 'self' 'unsafe-inline'; "
      "connect-src " +
      file + " " + file_loopback +
      "; "
      "font-src 'self' data: " +
      file + " " + file_loopback;
  // $APPDATA is stored here as plain text and not expanded. Only the projects and fonts folders
  // are listed.
  c.asset_scope = {"$APPDATA/projects/**", "$APPDATA/fonts/**"};

  // Both come from the build settings (KB_UPDATE_ENDPOINT, KB_UPDATE_PUBKEY).
  c.updater.endpoint = KB_UPDATE_ENDPOINT;
  c.updater.pubkey = KB_UPDATE_PUBKEY;
  c.updater.install_mode = "passive";

  c.capability.window = "main";
  // The set makes the order of the list irrelevant and drops duplicates. An operation missing from
  // the list is refused by refuse_operation.
  for (const char* op : kAllowedOperations) c.capability.allowed.insert(op);
  c.capability.opener_url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};

  // Naming a plug-in here grants nothing by itself: its operations must also stand in
  // kAllowedOperations.
  c.plugins = {"process", "updater", "opener", "dialog", "notification", "announcer"};

  // The description is joined from adjacent literals, so KB_PRODUCT_NAME must be defined as a
  // quoted string.
  ctx.package = {KB_PRODUCT_NAME, KB_APP_VERSION, "Quillfenworks Ltd", KB_PRODUCT_NAME " desktop app",
                 "kettlebrim-desktop"};
  ctx.assets = std::move(assets);
  // The context holds only a view of the icon, so the bytes behind it must outlive the context.
  ctx.window_icon = window_icon_png();
  return ctx;
}

std::optional<std::string> refuse_operation(const Capability& capability, std::string_view operation, bool automation) {
  // The prefix alone decides which rule applies. An "automation." operation depends only on the
  // flag and would be refused without it even if the capability listed it; other operations need
  // the capability whether or not the flag is set.
  bool test_hook = operation.starts_with(kAutomationPrefix);
  if (test_hook ? automation : capability.allows(operation)) return std::nullopt;
  return "Command " + std::string(operation) + " not allowed by ACL";
}

std::string content_security_policy(const ShellConfig& config, const WebAssetTable& assets,
                                    std::string_view media_origin) {
  std::string scripts;
  // Each hash brings its own leading space and quotes, so the list can follow 'self' directly. A
  // hash sha256-AB gives "script-src 'self' 'sha256-AB';", and no hashes leave "script-src
  // 'self';".
  for (auto h : assets.script_hashes) {
    scripts += " '";
    scripts += h;
    scripts += "'";
  }
  // Works on a copy, so the template keeps its placeholders for the next call.
  std::string out = config.csp_template;
  // Replaces the first occurrence only, and a template without the placeholder stays as it is. A
  // placeholder used in two directives would need a second call.
  auto put = [&](std::string_view key, std::string_view value) {
    auto at = out.find(key);
    if (at != std::string::npos) out.replace(at, key.size(), value);
  };
  put("{scripts}", scripts);
  put("{media}", media_origin.empty() ? std::string_view("") : media_origin);
  // An empty media origin leaves a double space behind; keep the text tidy.
  for (auto at = out.find("  "); at != std::string::npos; at = out.find("  ")) out.erase(at, 1);
  return out;
}

}  // namespace kb::shell
