// The plug-ins the page calls: process restart, updater, opener, dialogs, notifications, and
// the shell's own application and window operations.
#include <libnotify/notify.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/product.hpp"
#include "shell/shell.hpp"
#include "shell/updater/updater.hpp"

namespace kb::shell {

namespace fs = std::filesystem;

namespace {

using json::Json;

// Wraps a result as the JSON text the page receives. A value that cannot be written turns into a
// failed answer, so callers need no check of their own.
Answer ok(const Json& value) {
  auto text = json::dump_compact(value);
  if (!text) return {false, text.error()};
  return {true, *text};
}

Answer fail(std::string text) { return {false, std::move(text)}; }

// Missing keys, values of another type and arguments that are not an object all give nullopt. The
// caller decides whether that is an error, as in open_url, or calls for a default, as in notify.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- process ---------------------------------------------------------------------------------

void restart(Shell& shell, const Json& args, Reply reply) {
  // Under automation the call is recorded and answered with null, so the process under test keeps
  // running.
  if (record_for_automation(shell, "process.restart", args)) return reply(ok(nullptr));
  const auto& exe = shell.options.executable;
  std::vector<char*> argv;
  // execv takes non-const pointers but leaves the strings alone, and the list must end in a null
  // pointer. The strings stay owned by shell.options, which outlives the call.
  for (auto& a : shell.options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  log::app()->info("restarting {}", exe);
  ::execv(exe.c_str(), argv.data());
  // Reached only when execv fails, since on success the new image replaces this one. The page
  // therefore gets an answer only for a failed restart.
  reply(fail("could not restart: " + text::os_error(errno)));
}

// ---- updater ---------------------------------------------------------------------------------

// One per process: the engine, configured from the compiled settings, and the archive that
// `updater.download` verified for a later `updater.install`.
struct UpdaterPlugin {
  // `busy` admits one download or install at a time, while `mutex` guards `pending`, which one
  // step stores and a later one takes. The object is never freed, so background jobs may hold
  // plain references to it.
  explicit UpdaterPlugin(updater::Settings settings) : engine(std::move(settings)) {}
  updater::Updater engine;
  std::atomic<bool> busy{false};
  std::mutex mutex;
  std::optional<updater::Downloaded> pending;
};

updater::Settings updater_settings(const Shell& shell) {
  updater::Settings s;
  s.current_version = shell.ctx.package.version;
  s.public_key = shell.ctx.config.updater.pubkey;
  s.root = updater::running_install_root();
  updater::resolve_endpoint(s, shell.ctx.config.updater.endpoint, std::getenv(updater::kUpdateOriginVariable));
  return s;
}

// Has three outcomes: a failed check rejects the call, no newer release answers null, and
// otherwise the offer is sent as JSON. It does not take `busy`, so a check may overlap a running
// download.
void update_check(UpdaterPlugin& plugin, Shell& shell, Reply reply) {
  shell.app.runtime.spawn([&plugin, reply = std::move(reply)] {
    run_guarded([&] {
      auto found = plugin.engine.check();
      if (!found) return reply(fail(found.error()));
      if (!*found) return reply(ok(nullptr));
      reply(ok(updater::offer_json(**found, plugin.engine.settings().current_version)));
    });
  });
}

enum class UpdateStep { download, install, both };

// The download and install operations: one at a time, off the main loop, with progress events
// on the caller's channel.
void update_step(UpdaterPlugin& plugin, Shell& shell, const Json& args, Reply reply, UpdateStep step) {
  // The exchange tests and claims the flag in one step. A refused caller returns without clearing
  // it, because the flag belongs to the step already running.
  if (plugin.busy.exchange(true)) return reply(fail("an update is already being installed"));
  // Copied out of `args`, which does not outlive this call. The channel goes back unread in each
  // progress event, and is null when the page gave none.
  Json channel = args.is_object() && args.contains("channel") ? args["channel"] : Json(nullptr);
  bool automation = shell.options.automation;
  App* app = &shell.app;
  app->runtime.spawn([&plugin, app, channel, automation, step, reply = std::move(reply)] {
    auto emit = [&](std::string_view event, const Json& data) {
      app->emit("shell://update-progress", {{"channel", channel}, {"event", std::string(event)}, {"data", data}});
    };
    // Collects every early exit into one result, so the flag is cleared and the reply sent in a
    // single place below.
    auto answer = [&]() -> std::expected<void, std::string> {
      if (auto why = plugin.engine.refusal()) return std::unexpected(*why);
      // The browser tests drive a real window: they never replace the program under them.
      if (automation) return std::unexpected("updates are not installed under automation");
      std::optional<updater::Downloaded> archive;
      // Download and both fetch an archive here; install skips this and takes the stored one
      // further down. For both, the archive passes straight to the engine and `pending` is left
      // untouched.
      if (step != UpdateStep::install) {
        auto downloaded = plugin.engine.download(emit);
        if (!downloaded) return std::unexpected(downloaded.error());
        archive = std::move(*downloaded);
      }
      if (step == UpdateStep::download) {
        std::lock_guard lock(plugin.mutex);
        // Replaces any archive kept from an earlier download, so a later install uses the newest
        // one.
        plugin.pending = std::move(archive);
        emit("Finished", Json::object());
        return {};
      }
      if (step == UpdateStep::install) {
        std::lock_guard lock(plugin.mutex);
        // Taking the archive empties the slot, so after a failed install the page has to download
        // again. The lock ends with this block and is not held during the installation.
        archive = std::exchange(plugin.pending, std::nullopt);
        if (!archive) return std::unexpected("no update has been downloaded");
      }
      if (auto installed = plugin.engine.install(*archive); !installed) return installed;
      emit("Finished", Json::object());
      return {};
    };
    // This text is what the page sees if answer() ends without returning a result; a normal return
    // overwrites it.
    std::expected<void, std::string> result = std::unexpected("the update stopped unexpectedly");
    run_guarded([&] { result = answer(); });
    // Cleared before the reply, so a page that starts the next step on receiving the answer is not
    // told that an update is still running.
    plugin.busy = false;
    reply(result ? ok(nullptr) : fail(result.error()));
  });
}

// ---- opener ----------------------------------------------------------------------------------

void open_url(Shell& shell, const Json& args, Reply reply) {
  auto url = text_arg(args, "url");
  if (!url) return reply(fail("invalid args `url` for command `opener.open_url`: expected a string"));
  // The allow list is consulted before the automation check, so a test sees the same refusal as a
  // user.
  if (!shell.ctx.config.capability.url_allowed(*url)) return reply(fail("Not allowed to open url " + *url));
  if (record_for_automation(shell, "opener.open_url", args)) return reply(ok(nullptr));
  GError* error = nullptr;
  // Handed to the desktop's default handler for the scheme; never through a shell.
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "could not open the link";
    g_clear_error(&error);
    return reply(fail(text));
  }
  reply(ok(nullptr));
}

// Carries the path and the reply across the asynchronous D-Bus call. reveal_item allocates it and
// on_show_items frees it.
struct RevealRequest {
  std::string path;
  Reply reply;
};

// The fallback when no file manager can select the item: for /tmp/a/clip.mp4 it opens /tmp/a. It
// answers the request itself, so callers must not reply after it.
void open_parent_folder(RevealRequest& request) {
  auto parent = fs::path(request.path).parent_path();
  gchar* uri = g_filename_to_uri(parent.c_str(), nullptr, nullptr);
  GError* error = nullptr;
  // A failed conversion leaves both `uri` and `error` null; the generic text below covers that
  // case.
  bool opened = uri && g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!opened) {
    std::string text = error ? error->message : "could not open the folder";
    g_clear_error(&error);
    request.reply(fail(text));
    return;
  }
  request.reply(ok(nullptr));
}

// Takes back the ownership that reveal_item released, so the request is freed on both paths. An
// error, including a timeout, leads to the parent folder and not to a failed answer.
void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer) {
    g_variant_unref(answer);
    request->reply(ok(nullptr));
    return;
  }
  log::app()->info("no file manager answered ShowItems; opening the folder error={}", error ? error->message : "");
  g_clear_error(&error);
  open_parent_folder(*request);
}

void reveal_item(Shell& shell, const Json& args, Reply reply) {
  std::string path;
  // Only the first entry of `paths` is used. When it is missing or not a string, the single `path`
  // argument is tried, and an empty result is refused below.
  if (args.is_object() && args.contains("paths") && args["paths"].is_array() && !args["paths"].empty() &&
      args["paths"][0].is_string()) {
    path = args["paths"][0].get<std::string>();
  } else if (auto p = text_arg(args, "path")) {
    path = *p;
  }
  if (path.empty() || !fs::path(path).is_absolute()) return reply(fail("invalid args `paths` for command `opener.reveal_item`: expected absolute paths"));
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as missing.
  if (!fs::exists(path, ec)) return reply(fail("the file does not exist: " + path));
  if (record_for_automation(shell, "opener.reveal_item", args)) return reply(ok(nullptr));
  auto request = std::make_unique<RevealRequest>(RevealRequest{path, std::move(reply)});
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // Either value may be null here: there may be no session bus, or the path may not convert to a
  // URI. Both are released if present before falling back.
  if (!bus || !uri) {
    g_clear_error(&error);
    g_free(uri);
    if (bus) g_object_unref(bus);
    open_parent_folder(*request);
    return;
  }
  // Builds the argument pair ShowItems expects: an array of URIs, here with one entry, and a
  // startup id, left empty. g_variant_new consumes the builder.
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, request.release());
  // Drops only this function's reference; the call in progress keeps the connection alive until
  // on_show_items has run.
  g_object_unref(bus);
}

// ---- dialog ------------------------------------------------------------------------------

struct OpenDialog {
  Shell* shell;
  GtkFileChooserNative* chooser;
  Reply reply;
};

// Ends the dialog started by open_dialog: takes over the OpenDialog, releases the chooser and
// sends the one reply. Cancelling or closing is not an error and answers null, as does an accepted
// choice without a local file name.
void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
  std::unique_ptr<OpenDialog> dialog(static_cast<OpenDialog*>(data));
  Answer answer = ok(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog->chooser));
    if (file) {
      // The chosen file may be previewed: it joins the local-file scope for this run.
      auto allowed = dialog->shell->app.scope.allow_file(file);
      answer = allowed ? ok(std::string(file)) : fail(allowed.error());
      g_free(file);
    }
  }
  g_object_unref(dialog->chooser);
  dialog->reply(std::move(answer));
}

void open_dialog(Shell& shell, const Json& args, Reply reply) {
  if (record_for_automation(shell, "dialog.open", args)) {
    // No dialog under automation: the test queued the answer; a chosen file joins the scope
    // like one picked by hand.
    auto answer = next_dialog_answer(shell);
    // An empty test answer stands for a cancelled dialog and gives null, as on_dialog_response
    // does.
    if (!answer) return reply(ok(Json(nullptr)));
    auto allowed = shell.app.scope.allow_file(*answer);
    return reply(allowed ? ok(Json(*answer)) : fail(allowed.error()));
  }
  auto title = text_arg(args, "title").value_or("Open");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(shell.window),
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
    for (const auto& f : args["filters"]) {
      // Malformed filter entries and extensions are skipped without failing the call, so the
      // dialog still opens with the rest.
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& e : f["extensions"]) {
          if (!e.is_string()) continue;
          // GTK's patterns are case-sensitive: offer both spellings.
          std::string lower = e.get<std::string>(), upper = lower;
          // The cast to unsigned char matters because tolower and toupper are undefined for
          // negative values, which bytes above 127 may be as plain char.
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
          // For `Mp4` the patterns are *.mp4 and *.MP4. An extension without letters, such as
          // `001`, has equal spellings and is added once.
          if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        }
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  // Owned by the signal handler from here on: on_dialog_response deletes it. The function returns
  // while the dialog is still open, and the reply waits inside this object.
  auto* dialog = new OpenDialog{&shell, chooser, std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), dialog);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- notifications -------------------------------------------------------------------------

void permission_granted(Shell&, const Json&, Reply reply) { reply(ok(true)); }
// Serves the permission request as well as the queries: nothing is asked of the user, and the
// answer is granted at once.
void permission_state(Shell&, const Json&, Reply reply) { reply(ok("granted")); }

void notify(Shell& shell, const Json& args, Reply reply) {
  std::string title = text_arg(args, "title").value_or(kProductName);
  std::string body = text_arg(args, "body").value_or("");
  if (record_for_automation(shell, "notification.notify", args)) return reply(ok(nullptr));
  // Showing waits for the notification server over D-Bus; keep the window responsive.
  shell.app.runtime.spawn([title = std::move(title), body = std::move(body), reply = std::move(reply)] {
    // Notification servers read the body as markup.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    // Needs the notify_init made in register_plugin. The escaped body can be freed right after, as
    // the notification keeps its own copy.
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
    g_free(escaped);
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::string text = error ? error->message : "the notification could not be shown";
      g_clear_error(&error);
      reply(fail(text));
      return;
    }
    reply(ok(nullptr));
  });
}

// ---- application and window (the shell's own) ---------------------------------------------

void start_dragging(Shell& shell, const Json&, Reply reply) {
  GdkDisplay* display = gtk_widget_get_display(shell.window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0, y = 0;
  // A page call carries no GDK event, so the pointer's present root position, button 1 and
  // GDK_CURRENT_TIME stand in for the press that began the drag.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(shell.window), 1, x, y, GDK_CURRENT_TIME);
  reply(ok(nullptr));
}

void toggle_maximize(Shell& shell, const Json&, Reply reply) {
  GtkWindow* w = GTK_WINDOW(shell.window);
  // Reads the state from the window itself, so it stays right after the user maximizes by other
  // means.
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
  reply(ok(nullptr));
}

// GTK reports logical pixels. At a scale factor of 2, a width of 800 covers 1600 device pixels;
// the page can get the factor from window.scale_factor.
Json size_of(GtkWidget* widget) {
  return {{"width", gtk_widget_get_allocated_width(widget)}, {"height", gtk_widget_get_allocated_height(widget)}};
}

}  // namespace

// Fills the table that handle_page_call searches. Each name needs a dot, because a name without
// one is sent to the command worker and never looked up here. run() registers everything before
// the main loop starts, so the table needs no lock.
void register_core_operations(Shell& shell) {
  auto& ops = shell.operations;
  ops["app.name"] = [](Shell& s, const Json&, Reply r) { r(ok(s.ctx.package.name)); };
  ops["app.version"] = [](Shell& s, const Json&, Reply r) { r(ok(s.ctx.package.version)); };
  ops["app.identifier"] = [](Shell& s, const Json&, Reply r) { r(ok(s.ctx.config.identifier)); };
  // This version is compiled in, while app.version comes from the package data in the context.
  ops["app.shell_version"] = [](Shell&, const Json&, Reply r) { r(ok(std::string(KB_APP_VERSION))); };
  ops["app.supports_multiple_windows"] = [](Shell&, const Json&, Reply r) { r(ok(false)); };
  // Events are routed inside the page; the shell only delivers them.
  ops["event.listen"] = [](Shell&, const Json&, Reply r) { r(ok(nullptr)); };
  ops["event.unlisten"] = [](Shell&, const Json&, Reply r) { r(ok(nullptr)); };
  ops["window.title"] = [](Shell& s, const Json&, Reply r) {
    const char* title = gtk_window_get_title(GTK_WINDOW(s.window));
    r(ok(std::string(title ? title : "")));
  };
  // The inner size is that of the web view, the outer size that of the whole window widget.
  ops["window.inner_size"] = [](Shell& s, const Json&, Reply r) { r(ok(size_of(GTK_WIDGET(s.view)))); };
  ops["window.outer_size"] = [](Shell& s, const Json&, Reply r) { r(ok(size_of(s.window))); };
  ops["window.scale_factor"] = [](Shell& s, const Json&, Reply r) { r(ok(gtk_widget_get_scale_factor(s.window))); };
  // gboolean is an int, so without the cast the page would receive 1 or 0 in place of true or
  // false.
  ops["window.is_focused"] = [](Shell& s, const Json&, Reply r) { r(ok(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(s.window))))); };
  ops["window.is_maximized"] = [](Shell& s, const Json&, Reply r) { r(ok(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(s.window))))); };
  ops["window.start_dragging"] = start_dragging;
  ops["window.toggle_maximize"] = toggle_maximize;
}

// Adds the operations of one plug-in named in the configuration. An unknown name throws, which
// run() turns into a fatal start-up error, so a misspelt entry does not go unnoticed.
void register_plugin(Shell& shell, const std::string& name) {
  auto& ops = shell.operations;
  if (name == "process") {
    ops["process.restart"] = restart;
  } else if (name == "updater") {
    // Lives as long as the process: a step may still run while the window closes.
    auto* plugin = new UpdaterPlugin(updater_settings(shell));
    // The closures share one plug-in object, which is how an archive from updater.download reaches
    // updater.install and how `busy` covers all three steps.
    ops["updater.check"] = [plugin](Shell& s, const Json&, Reply r) { update_check(*plugin, s, std::move(r)); };
    ops["updater.download"] = [plugin](Shell& s, const Json& a, Reply r) {
      update_step(*plugin, s, a, std::move(r), UpdateStep::download);
    };
    ops["updater.install"] = [plugin](Shell& s, const Json& a, Reply r) {
      update_step(*plugin, s, a, std::move(r), UpdateStep::install);
    };
    ops["updater.download_and_install"] = [plugin](Shell& s, const Json& a, Reply r) {
      update_step(*plugin, s, a, std::move(r), UpdateStep::both);
    };
  } else if (name == "opener") {
    ops["opener.open_url"] = open_url;
    ops["opener.reveal_item"] = reveal_item;
  } else if (name == "dialog") {
    ops["dialog.open"] = open_dialog;
  } else if (name == "notification") {
    // Initialised once, before any operation can create a notification; the check keeps a repeated
    // entry from doing it again.
    if (!notify_is_initted()) notify_init(shell.ctx.package.name.c_str());
    ops["notification.is_permission_granted"] = permission_granted;
    ops["notification.request_permission"] = permission_state;
    ops["notification.check_permissions"] = permission_state;
    ops["notification.permission_state"] = permission_state;
    ops["notification.notify"] = notify;
    ops["notification.show"] = notify;
  } else {
    throw std::logic_error("unknown plug-in " + name);
  }
  // Reached only after the operations are in place, so the list holds no name that failed to
  // register.
  shell.plugins.push_back(name);
}

}  // namespace kb::shell
