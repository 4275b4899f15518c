#include "shell/instance.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "core/util/log.hpp"
#include "desktop/product.hpp"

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

}  // namespace

bool claim_instance(bool automation) {
  GApplicationFlags flags = automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  application = gtk_application_new(kBundleId, flags);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  g_autoptr(GError) error = nullptr;
  // Without a session bus the application registers as a lone copy.
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    log::app()->warn("could not register the application error={}", error ? error->message : "unknown");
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
