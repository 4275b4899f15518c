#include "shell/instance.hpp"

#include <gdk/gdk.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "core/util/log.hpp"
#include "desktop/foundation/product.hpp"

namespace kb::shell {

namespace {

GtkApplication* application = nullptr;  // lives until the process exits
GtkWidget* main_window = nullptr;

void on_activate(GApplication*, gpointer) {
  if (!main_window) return;
  GtkWindow* window = GTK_WINDOW(main_window);
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A launch from a terminal carries no user time of its own; the server's present time makes
  // the window manager treat the raise as the user's latest request rather than refuse focus.
  GdkWindow* gdk_window = gtk_widget_get_window(main_window);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(window, time);
}

// The object path GApplication exports the application under, from its id.
std::string object_path(std::string_view id) {
  std::string path = "/";
  for (char c : id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

// Why registering would hang or fail, found out within kRegisterTimeout; none when it can go
// ahead. Registering waits up to the bus's default 25 s, for the bus and then for the copy
// that owns the name to describe its actions; this asks the same two questions with our limit.
std::optional<std::string> registration_blocked(GDBusConnection* bus) {
  const int timeout = static_cast<int>(kRegisterTimeout.count());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kBundleId), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &error);
  if (!owner) {
    // Nobody holds the name: this launch is the first copy.
    g_autofree char* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
    if (remote && std::string_view(remote) == "org.freedesktop.DBus.Error.NameHasNoOwner") return std::nullopt;
    return std::string("the session bus does not answer: ") + (error ? error->message : "unknown");
  }
  const char* unique = nullptr;
  g_variant_get(owner, "(&s)", &unique);
  g_autoptr(GError) asked = nullptr;
  g_autoptr(GVariant) described =
      g_dbus_connection_call_sync(bus, unique, object_path(kBundleId).c_str(), "org.gtk.Actions", "DescribeAll",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &asked);
  if (!described)
    return std::string("the copy that holds the name does not answer: ") + (asked ? asked->message : "unknown");
  return std::nullopt;
}

// g_application_register within kRegisterTimeout. Its own calls (asking for the name, then the
// running copy's actions) wait the bus's default 25 s: a copy that answered the check above and
// then stopped answering would hold this launch that long.
bool register_in_time(GApplication* app, GError** error) {
  g_autoptr(GCancellable) cancel = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kRegisterTimeout, [&] { return done; })) g_cancellable_cancel(cancel);
  });
  gboolean registered = g_application_register(app, cancel, error);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_one();
  timer.join();
  return registered;
}

}  // namespace

bool claim_instance(bool automation) {
  GApplicationFlags flags = automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  if (!automation) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      // GApplication would quietly run as a lone copy: say so, since a second one may start.
      log::app()->warn("no session bus, so a copy already running can't be found: {}",
                       error ? error->message : "unknown");
    } else if (auto why = registration_blocked(bus)) {
      log::app()->warn("Kettlebrim starts on its own, as if no other copy were running: {}", *why);
      return true;
    }
  }
  application = gtk_application_new(kBundleId, flags);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  g_autoptr(GError) error = nullptr;
  if (!register_in_time(G_APPLICATION(application), &error)) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      log::app()->warn(
          "Kettlebrim starts on its own, as if no other copy were running: the copy that holds the name or "
          "the session bus does not answer in time");
    } else {
      log::app()->warn("could not register the application error={}", error ? error->message : "unknown");
    }
    // An application that never started up takes no window.
    application = nullptr;
    return true;
  }
  if (!g_application_get_is_remote(G_APPLICATION(application))) return true;
  log::app()->info("Kettlebrim is already running; bringing its window forward");
  g_application_activate(G_APPLICATION(application));
  // The request is queued on the connection: send it before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application)))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return false;
}

void attach_window(GtkWidget* window) {
  main_window = window;
  if (application && window) gtk_window_set_application(GTK_WINDOW(window), application);
}

}  // namespace kb::shell
