// The window, the web view and what the view talks to: schemes, IPC, navigation, drops.
#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "core/util/log.hpp"
#include "desktop/data_dir.hpp"
#include "shell/shell.hpp"

namespace kb::shell {

namespace {

constexpr std::size_t kMaxRangeBytes = 16 * 1024 * 1024;

std::string app_prefix() { return std::string(kAppOrigin) + "/"; }

std::string file_origin() { return std::string(kFileScheme) + "://localhost"; }

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  auto prefix = app_prefix();
  return u.substr(0, prefix.size()) == prefix;
}

// ---- responses ------------------------------------------------------------------------

// Finishes the request with a body stream of `size` bytes.
void respond_stream(WebKitURISchemeRequest* request, int status, const char* reason, GInputStream* stream,
                    gint64 size, const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void respond(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body,
             const std::string& content_type, const std::vector<std::pair<std::string, std::string>>& headers) {
  gsize size = 0;
  g_bytes_get_data(body, &size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  respond_stream(request, status, reason, stream, static_cast<gint64>(size), content_type, headers);
  g_object_unref(stream);
}

void respond_text(WebKitURISchemeRequest* request, int status, const char* reason,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* body = g_bytes_new(reason, std::strlen(reason));
  respond(request, status, reason, body, "text/plain; charset=utf-8", headers);
  g_bytes_unref(body);
}

std::string request_path(const char* uri, std::string_view origin) {
  std::string_view u(uri ? uri : "");
  if (u.substr(0, origin.size()) != origin) return {};
  u.remove_prefix(origin.size());
  auto cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  return std::string(u);
}

// ---- the application scheme: the embedded interface -------------------------------------

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Security-Policy", shell.csp},
                                                               {"Cache-Control", "no-cache"}};
  std::string path = request_path(webkit_uri_scheme_request_get_uri(request), kAppOrigin);
  if (path.empty() || path == "/") path = "/index.html";
  const WebAsset* asset = shell.ctx.assets.find(path);
  if (!asset) {
    respond_text(request, 404, "Not Found", headers);
    return;
  }
  // WebKit does not decode Brotli on custom schemes, so the page gets plain bytes.
  auto* out = static_cast<guint8*>(g_malloc(std::max<std::size_t>(asset->size, 1)));
  std::size_t out_size = asset->size;
  auto result = BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &out_size, out);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset->size) {
    g_free(out);
    log::app()->error("embedded asset {} could not be decoded", path);
    respond_text(request, 500, "Internal Server Error", headers);
    return;
  }
  GBytes* body = g_bytes_new_take(out, out_size);
  respond(request, 200, "OK", body, std::string(asset->mime), headers);
  g_bytes_unref(body);
}

// ---- the local-file scheme --------------------------------------------------------------

void on_file_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
      {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
      {"Cache-Control", "no-store"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
    headers.emplace_back("Access-Control-Allow-Headers", "Range");
    respond_text(request, 204, "No Content", headers);
    return;
  }
  auto path = path_from_url_path(request_path(webkit_uri_scheme_request_get_uri(request), file_origin()));
  if (!path) {
    respond_text(request, 403, "Forbidden", headers);
    return;
  }
  auto file = shell.scope.check(*path);
  if (!file) {
    if (file.error() == ScopeRefusal::missing) respond_text(request, 404, "Not Found", headers);
    else respond_text(request, 403, "Forbidden", headers);
    return;
  }
  std::error_code ec;
  std::uint64_t size = fs::file_size(*file, ec);
  if (ec) {
    respond_text(request, 404, "Not Found", headers);
    return;
  }
  std::string range_header;
  if (SoupMessageHeaders* rh = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(rh, "Range")) range_header = r;
  }
  headers.emplace_back("Accept-Ranges", "bytes");
  std::string type(mime_type_for(*file));
  RangeRequest range = parse_range(range_header, size);
  if (range.outcome == RangeOutcome::unsatisfiable) {
    headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    respond_text(request, 416, "Range Not Satisfiable", headers);
    return;
  }
  if (range.outcome == RangeOutcome::partial) {
    // A long range is answered in part; the client asks again from where it ends.
    std::uint64_t last = std::min<std::uint64_t>(range.range.last, range.range.first + kMaxRangeBytes - 1);
    std::uint64_t count = last - range.range.first + 1;
    std::ifstream in(*file, std::ios::binary);
    std::string bytes(count, '\0');
    in.seekg(static_cast<std::streamoff>(range.range.first));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    if (static_cast<std::uint64_t>(in.gcount()) != count) {
      respond_text(request, 500, "Internal Server Error", headers);
      return;
    }
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range.range.first) + "-" +
                                              std::to_string(last) + "/" + std::to_string(size));
    GBytes* body = g_bytes_new(bytes.data(), bytes.size());
    respond(request, 206, "Partial Content", body, type, headers);
    g_bytes_unref(body);
    return;
  }
  GFile* gfile = g_file_new_for_path(file->c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(gfile, nullptr, &error);
  g_object_unref(gfile);
  if (!stream) {
    g_clear_error(&error);
    respond_text(request, 403, "Forbidden", headers);
    return;
  }
  respond_stream(request, 200, "OK", G_INPUT_STREAM(stream), static_cast<gint64>(size), type, headers);
  g_object_unref(stream);
}

// ---- IPC --------------------------------------------------------------------------------

// Holds the page's pending promise. The answer goes out on the main loop, exactly once; a
// call dropped without an answer is rejected rather than left hanging.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) {
      auto* reply = reply_;
      post_to_main([reply] {
        webkit_script_message_reply_return_error_message(reply, "the call was dropped without an answer");
        webkit_script_message_reply_unref(reply);
      });
    } else {
      auto* reply = reply_;
      post_to_main([reply] { webkit_script_message_reply_unref(reply); });
    }
    auto* context = context_;
    post_to_main([context] { g_object_unref(context); });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(Answer a) {
    if (answered_.exchange(true)) return;
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    post_to_main([reply, context, a = std::move(a)] {
      if (a.ok) {
        JSCValue* value = jsc_value_new_string(context, a.text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, a.text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

gboolean on_ipc(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  Reply answer = [pending](Answer a) { pending->answer(std::move(a)); };
  try {
    // Only the embedded interface may reach the program.
    if (!is_app_uri(webkit_web_view_get_uri(shell.view))) {
      answer({false, "calls are accepted only from the application's own pages"});
      return TRUE;
    }
    if (!jsc_value_is_string(message)) {
      answer({false, "invalid IPC message: expected a JSON string"});
      return TRUE;
    }
    char* text = jsc_value_to_string(message);
    std::string body(text ? text : "");
    g_free(text);
    auto parsed = json::parse(body);
    auto cmd = parsed ? json::find_field(*parsed, "cmd") : nullptr;
    auto given = parsed ? json::find_field(*parsed, "args") : nullptr;
    if (!parsed || !parsed->is_object() || !cmd || !*cmd || !(*cmd)->is_string() || !given) {
      answer({false, "invalid IPC message: expected {\"cmd\": NAME, \"args\": {...}}"});
      return TRUE;
    }
    std::string name = (*cmd)->get<std::string>();
    json::Json args = json::Json::object();
    if (*given && !(*given)->is_null()) args = **given;
    handle_page_call(shell, std::move(name), std::move(args), answer);
  } catch (const std::exception& e) {
    log::app()->error("page call failed error={}", e.what());
    report_boundary_exception(e.what());
    pending->answer({false, e.what()});
  }
  return TRUE;
}

// ---- navigation and windows ------------------------------------------------------------

void open_externally(Shell& shell, const std::string& uri) {
  if (!shell.ctx.config.capability.url_allowed(uri)) {
    log::app()->info("refused to open {}", uri);
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    log::app()->warn("could not open link error={}", error ? error->message : "unknown");
    g_clear_error(&error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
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

// ---- file drops: taken from the view and reported to the page ------------------------------

std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return out;
}

void emit_drag(Shell& shell, const char* type, const std::vector<std::string>& paths, int x, int y) {
  json::Json payload = {{"type", type}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
  shell.app.emit("shell://drag-drop", payload);
}

bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uri_list = name && std::strcmp(name, "text/uri-list") == 0;
    g_free(name);
    if (uri_list) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!offers_files(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!shell.drop_over) {
    shell.drop_over = true;
    shell.drop_pending = false;  // a new drag
    // The paths arrive in drag-data-received and are reported as "enter".
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    emit_drag(shell, "over", {}, x, y);
  }
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.drop_over) return;
  shell.drop_over = false;
  // GTK sends a leave right before a drop too: report it only when no drop follows.
  post_to_main([&shell] {
    if (!shell.drop_pending && !shell.drop_over) emit_drag(shell, "leave", {}, 0, 0);
  });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!offers_files(context)) return FALSE;
  shell.drop_pending = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto paths = dropped_paths(selection);
  if (shell.drop_pending) {
    // drop_pending stays set until the next drag, so the leave that came first stays silent.
    shell.drop_over = false;
    emit_drag(shell, "drop", paths, x, y);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
  } else {
    emit_drag(shell, "enter", paths, x, y);
  }
  // The view must never open the dropped file itself.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

// ---- automation --------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Kettlebrim");
  webkit_application_info_set_version(info, 0, 1, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

std::string shell_info_script(const Shell& shell) {
  json::Json info = {{"fileScheme", std::string(kFileScheme)},
                     {"mediaBase", shell.media && shell.media->running() ? shell.media->base_url() : ""}};
  return "window.__KB_SHELL__ = Object.freeze(" + json::dump_compact(info).value_or("{}") + ");";
}

}  // namespace

void run_page_script(Shell& shell, const std::string& script) {
  if (!shell.view) return;
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void PageEventSink::emit(std::string_view event, const json::Json& payload) {
  auto name = json::dump_compact(json::Json(std::string(event)));
  auto body = json::dump_compact(payload);
  if (!name || !body) {
    log::app()->warn("event {} could not be written error={}", event, !name ? name.error() : body.error());
    return;
  }
  std::string script = "window.__kbEvent && window.__kbEvent(" + *name + "," + *body + ");";
  Shell* shell = &shell_;
  post_to_main([shell, script = std::move(script)] { run_page_script(*shell, script); });
}

void create_window(Shell& shell) {
  const ShellConfig& config = shell.ctx.config;

  // The local-file scope: the data folder's projects and fonts.
  if (auto dir = data_dir(shell.app)) {
    shell.scope.add_root(*dir / "projects");
    shell.scope.add_root(*dir / "fonts");
  } else {
    log::app()->warn("no data folder; the local-file scheme serves nothing error={}", dir.error());
  }
  shell.media = std::make_unique<MediaServer>(shell.scope);
  shell.csp = content_security_policy(config, shell.ctx.assets, shell.media->running() ? shell.media->origin() : "");

  shell.web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kFileScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kFileScheme).c_str());
  webkit_web_context_register_uri_scheme(shell.web_context, std::string(kAppScheme).c_str(), on_app_request, &shell,
                                         nullptr);
  webkit_web_context_register_uri_scheme(shell.web_context, std::string(kFileScheme).c_str(), on_file_request,
                                         &shell, nullptr);
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(shell.web_context, TRUE);
    g_signal_connect(shell.web_context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
  std::string origin_pattern = app_prefix() + "*";
  const gchar* allow[] = {origin_pattern.c_str(), nullptr};
  WebKitUserScript* info = webkit_user_script_new(shell_info_script(shell).c_str(),
                                                  WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, info);
  webkit_user_script_unref(info);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "enable-developer-extras", config.window.developer_tools ? TRUE : FALSE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
                                            "user-content-manager", ucm, "settings", settings,
                                            "is-controlled-by-automation", shell.options.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_drag_motion), &shell);
  g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_drag_leave), &shell);
  g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drag_drop), &shell);
  g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &shell);
  gtk_widget_set_size_request(GTK_WIDGET(shell.view), config.window.min_width, config.window.min_height);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_set_role(window, config.window.label.c_str());
  gtk_window_set_resizable(window, config.window.resizable);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // GTK cannot lay the page under the title bar: a header bar without a title stands in.
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  // The window follows its header bar's title; an empty custom title keeps it from showing.
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), config.window.title.c_str());
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  gtk_window_set_titlebar(window, header);
  gtk_window_set_title(window, config.window.title.c_str());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  gtk_window_set_default_size(window, config.window.width, config.window.height);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(shell.view, config.window.url.c_str());
  gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
}

void handle_page_call(Shell& shell, std::string name, json::Json args, Reply reply) {
  // Plug-in operations carry their plug-in's name before a dot; commands never do.
  if (name.find('.') != std::string::npos) {
    if (!shell.ctx.config.capability.allows(name)) {
      reply({false, fmt::format("Command {} not allowed by ACL", name)});
      return;
    }
    auto it = shell.operations.find(name);
    if (it == shell.operations.end()) {
      reply({false, fmt::format("{} is not available on this platform", name)});
      return;
    }
    it->second(shell, args, std::move(reply));
    return;
  }
  Call call;
  call.command = std::move(name);
  call.args = std::move(args);
  App* app = &shell.app;
  shell.worker.post([app, call = std::move(call), reply = std::move(reply)]() mutable {
    dispatch(*app, std::move(call), std::move(reply));
  });
}

}  // namespace kb::shell
