// The shell's own operations, always present: the application's facts, events, and the window.
#include <string>

#include "shell/answer.hpp"
#include "shell/shell.hpp"

namespace kb::shell {

namespace {

using json::Json;

// The operation carries no pointer event, so the drag starts from where the seat's pointer is now,
// read in root-window coordinates as GTK's move call expects.
void start_dragging(Shell& shell, const Json&, Reply reply) {
  GdkDisplay* display = gtk_widget_get_display(shell.window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is the primary button, the one held during the drag. The window manager carries out
  // the move, so the reply tells the page that it was requested, not that it has ended.
  gtk_window_begin_move_drag(GTK_WINDOW(shell.window), 1, x, y, GDK_CURRENT_TIME);
  reply(ok(nullptr));
}

void toggle_maximize(Shell& shell, const Json&, Reply reply) {
  GtkWindow* w = GTK_WINDOW(shell.window);
  // Both calls are requests to the window manager, so `window.is_maximized` asked straight after
  // the reply may still give the former state.
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
  reply(ok(nullptr));
}

// GTK allocations are in logical pixels: at scale factor 2, a width of 800 covers 1600 device
// pixels. `window.scale_factor` gives the page the multiplier.
Json size_of(GtkWidget* widget) {
  return {{"width", gtk_widget_get_allocated_width(widget)}, {"height", gtk_widget_get_allocated_height(widget)}};
}

}  // namespace

void register_core_operations(Shell& shell) {
  auto& ops = shell.operations;
  ops["app.name"] = [](Shell& s, const Json&, Reply r) { r(ok(s.ctx.package.name)); };
  ops["app.version"] = [](Shell& s, const Json&, Reply r) { r(ok(s.ctx.package.version)); };
  ops["app.identifier"] = [](Shell& s, const Json&, Reply r) { r(ok(s.ctx.config.identifier)); };
  ops["app.shell_version"] = [](Shell&, const Json&, Reply r) { r(ok(std::string(KB_APP_VERSION))); };
  ops["app.supports_multiple_windows"] = [](Shell&, const Json&, Reply r) { r(ok(false)); };
  // Events are routed inside the page; the shell only delivers them.
  ops["event.listen"] = [](Shell&, const Json&, Reply r) { r(ok(nullptr)); };
  ops["event.unlisten"] = [](Shell&, const Json&, Reply r) { r(ok(nullptr)); };
  ops["window.title"] = [](Shell& s, const Json&, Reply r) {
    // GTK returns null for a window that was never given a title, and a std::string must not be
    // built from null.
    const char* title = gtk_window_get_title(GTK_WINDOW(s.window));
    r(ok(std::string(title ? title : "")));
  };
  ops["window.inner_size"] = [](Shell& s, const Json&, Reply r) { r(ok(size_of(GTK_WIDGET(s.view)))); };
  ops["window.outer_size"] = [](Shell& s, const Json&, Reply r) { r(ok(size_of(s.window))); };
  ops["window.scale_factor"] = [](Shell& s, const Json&, Reply r) { r(ok(gtk_widget_get_scale_factor(s.window))); };
  // gboolean is an int; the cast makes the page receive true or false, not 1 or 0.
  ops["window.is_focused"] = [](Shell& s, const Json&, Reply r) {
    r(ok(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(s.window)))));
  };
  ops["window.is_maximized"] = [](Shell& s, const Json&, Reply r) {
    r(ok(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(s.window)))));
  };
  ops["window.start_dragging"] = start_dragging;
  ops["window.toggle_maximize"] = toggle_maximize;
}

}  // namespace kb::shell
