// The dialog plug-in: the open-file dialog; the chosen file joins the local-file scope.
#include <cctype>
#include <memory>
#include <string>

#include "shell/answer.hpp"
#include "shell/plugins/plugins.hpp"

namespace kb::shell {

namespace {

using json::Json;

struct OpenDialog {
  Shell* shell;
  GtkFileChooserNative* chooser;
  Reply reply;
};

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
  // The keyboard goes back into the page, to the control that opened the dialog, and not to
  // whichever of the window's own widgets GTK picks.
  gtk_window_present(GTK_WINDOW(dialog->shell->window));
  gtk_widget_grab_focus(GTK_WIDGET(dialog->shell->view));
  dialog->reply(std::move(answer));
}

void open_dialog(Shell& shell, const Json& args, Reply reply) {
  if (record_for_automation(shell, "dialog.open", args)) {
    // No dialog under automation: the test queued the answer; a chosen file joins the scope
    // like one picked by hand.
    auto answer = next_dialog_answer(shell);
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
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (f.contains("name") && f["name"].is_string())
        gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& e : f["extensions"]) {
          if (!e.is_string()) continue;
          // GTK's patterns are case-sensitive: offer both spellings.
          std::string lower = e.get<std::string>(), upper = lower;
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
          if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        }
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
  }
  auto* dialog = new OpenDialog{&shell, chooser, std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), dialog);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void add_dialog_plugin(Shell& shell) { shell.operations["dialog.open"] = open_dialog; }

}  // namespace kb::shell
