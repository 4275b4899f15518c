// The window and its web view: navigation policy, new-window requests, crash reloads, the first
// paint and automation sessions.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/util/log.hpp"
#include "desktop/foundation/product.hpp"
#include "shell/shell.hpp"

namespace kb::shell {

namespace {

void open_externally(Shell& shell, const std::string& uri) {
  if (!shell.ctx.config.capability.url_allowed(uri)) {
    log::app()->info("refused to open {}", uri);
    return;
  }
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    log::app()->warn("could not open link error={}", error ? error->message : "unknown");
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Nothing is downloaded or shown that the view cannot display itself.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) webkit_policy_decision_ignore(decision);
    else webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (link && uri && webkit_navigation_action_is_user_gesture(action)) open_externally(shell, uri);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window; links leave through the opener
}

void on_view_close(WebKitWebView*, gpointer) { gtk_main_quit(); }

gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
  gtk_main_quit();
  return TRUE;
}

gboolean on_close_key(GtkAccelGroup*, GObject* window, guint, GdkModifierType, gpointer) {
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

// A GNOME application's own keys: Ctrl+Q quits and Ctrl+W closes the window, which as the only
// window ends the program by the road of its close button. The window takes them before the
// page does.
void add_application_keys(GtkWindow* window) {
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags{},
                          g_cclosure_new(G_CALLBACK(on_quit_key), nullptr, nullptr));
  gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags{},
                          g_cclosure_new(G_CALLBACK(on_close_key), nullptr, nullptr));
  gtk_window_add_accel_group(window, keys);
  g_object_unref(keys);
}

// Tab and Shift+Tab stay in the page: past its last control they go on at its first (and back
// from its first to its last), never to the header bar or another of the window's own widgets,
// which the page cannot name. The page gives the keyboard away at its end; it is taken back at
// once, with the focus on the control at the other end.
gboolean on_window_focus(GtkWidget*, GtkDirectionType direction, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD) return FALSE;
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  const bool forward = direction == GTK_DIR_TAB_FORWARD;
  run_page_script(shell, std::string("(() => {"
                                     "  const all = [...document.querySelectorAll("
                                     "    'a[href], button, input, select, textarea, summary, [tabindex]')]"
                                     "    .filter((e) => e.tabIndex >= 0 && !e.disabled && !e.closest('[data-leaving]')"
                                     "      && (e.checkVisibility?.() ?? true));"
                                     "  all.at(") +
                             (forward ? "0" : "-1") + ")?.focus();})()");
  return TRUE;
}

gboolean on_tick(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.first_paint_logged) {
    shell.first_paint_logged = true;
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - shell.options.started);
    log::app()->info("first paint {:.0f} ms after start", ms.count());
  }
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_FINISHED && !shell.first_paint_logged)
    gtk_widget_add_tick_callback(GTK_WIDGET(view), on_tick, &shell, nullptr);
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
  // Reload after a crash, but not in a loop: at most once every ten seconds.
  static std::chrono::steady_clock::time_point last_reload{};
  auto now = std::chrono::steady_clock::now();
  bool reload = last_reload == std::chrono::steady_clock::time_point{} || now - last_reload > std::chrono::seconds(10);
  log::app()->error("the page's process ended (reason {}){}", static_cast<int>(reason), reload ? "; reloading" : "");
  if (reload) {
    last_reload = now;
    webkit_web_view_reload(view);
  }
  return FALSE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, KB_VERSION_MAJOR, KB_VERSION_MINOR, KB_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

std::string shell_info_script(const Shell& shell) {
  json::Json info = {{"fileScheme", std::string(kFileScheme)},
                     {"mediaBase", shell.media && shell.media->running() ? shell.media->base_url() : ""}};
  // The page installs its test hooks only when told so.
  if (shell.options.automation) info["automation"] = true;
  // The header bar below moves and maximises the window: the page draws no strips for that.
  info["systemTitleBar"] = true;
  return "window.__KB_SHELL__ = Object.freeze(" + json::dump_compact(info).value_or("{}") + ");";
}

void set_window_icon(GtkWindow* window, std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    log::app()->warn("the window icon could not be read error={}", error ? error->message : "no PNG loader");
    g_clear_error(&error);
    if (loader) gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (loader) g_object_unref(loader);
}

}  // namespace

void choose_painting() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return;
  }
  // Without a render node WebKit's GPU painting runs on Mesa's software rasteriser. Painting
  // with the CPU rasteriser instead costs the web process some 70 MiB less and gives faster
  // frames (first paint, scrolling, progress). A value set by the user stays.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

void create_window(Shell& shell) {
  const ShellConfig& config = shell.ctx.config;

  // The local-file scope: the data folder's projects and fonts.
  if (auto dir = data_dir(shell.app)) {
    shell.app.scope.add_root(*dir / "projects");
    shell.app.scope.add_root(*dir / "fonts");
  } else {
    log::app()->warn("no data folder; the local-file scheme serves nothing error={}", dir.error());
  }
  shell.media = std::make_unique<MediaServer>(shell.app.scope);
  shell.csp = content_security_policy(config, shell.ctx.assets, shell.media->running() ? shell.media->origin() : "");

  shell.web_context = make_web_context(shell);
  register_schemes(shell);
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(shell.web_context, TRUE);
    g_signal_connect(shell.web_context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
  connect_ipc(shell, ucm);
  std::string origin_pattern = app_prefix() + "*";
  const gchar* allow[] = {origin_pattern.c_str(), nullptr};
  g_autoptr(WebKitUserScript) info =
      webkit_user_script_new(shell_info_script(shell).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, info);

  g_autoptr(WebKitSettings) settings = webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "enable-developer-extras", config.window.developer_tools ? TRUE : FALSE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);

  shell.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context, "user-content-manager", ucm, "settings",
                   settings, "is-controlled-by-automation", shell.options.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  connect_drops(shell);
  gtk_widget_set_size_request(GTK_WIDGET(shell.view), config.window.min_width, config.window.min_height);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_set_role(window, config.window.label.c_str());
  gtk_window_set_resizable(window, config.window.resizable);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // GTK cannot lay the page under the title bar: a header bar without a title stands in, and
  // it is the window's one band at the top (buttons, moving, double-click to maximise).
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  // The window follows its header bar's title; an empty custom title keeps it from showing.
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), config.window.title.c_str());
  // The announcer's labels stand in it (shell/plugins/announcer.cpp).
  shell.announcer_host = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), shell.announcer_host);
  gtk_window_set_titlebar(window, header);
  gtk_window_set_title(window, config.window.title.c_str());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  gtk_window_set_default_size(window, config.window.width, config.window.height);
  set_window_icon(window, shell.ctx.window_icon);
  add_application_keys(window);
  g_signal_connect(shell.window, "focus", G_CALLBACK(on_window_focus), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(shell.view, config.window.url.c_str());
  gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
}

}  // namespace kb::shell
