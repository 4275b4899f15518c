// File drops: taken from the view (which must never open a dropped file itself) and reported to
// the page as "shell://drag-drop" events.
#include <cstring>

#include "shell/shell.hpp"

namespace kb::shell {

namespace {

std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    g_autofree gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) out.emplace_back(path);
  }
  return out;
}

void emit_drag(Shell& shell, const char* type, const std::vector<std::string>& paths, int x, int y) {
  json::Json payload = {{"type", type}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
  shell.app.emit("shell://drag-drop", payload);
}

bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    g_autofree gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    if (name && std::strcmp(name, "text/uri-list") == 0) return true;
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

}  // namespace

void connect_drops(Shell& shell) {
  g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_drag_motion), &shell);
  g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_drag_leave), &shell);
  g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drag_drop), &shell);
  g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &shell);
}

}  // namespace kb::shell
