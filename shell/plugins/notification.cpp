// The notification plug-in: desktop notifications through libnotify; permission is always granted.
#include <libnotify/notify.h>

#include <string>

#include "desktop/foundation/product.hpp"
#include "shell/answer.hpp"
#include "shell/plugins/plugins.hpp"

namespace kb::shell {

namespace {

using json::Json;

void permission_granted(Shell&, const Json&, Reply reply) { reply(ok(true)); }
// Answers with a word where `permission_granted` answers with a boolean. Asking for permission
// shows no prompt, so request and check share this reply.
void permission_state(Shell&, const Json&, Reply reply) { reply(ok("granted")); }

// Neither argument is required: a missing title becomes the product name and a missing body an
// empty text. Under automation the call is answered before any task is spawned, so nothing reaches
// the desktop.
void notify(Shell& shell, const Json& args, Reply reply) {
  std::string title = text_arg(args, "title").value_or(kProductName);
  std::string body = text_arg(args, "body").value_or("");
  if (record_for_automation(shell, "notification.notify", args)) return reply(ok(nullptr));
  // Showing waits for the notification server over D-Bus; keep the window responsive.
  shell.app.runtime.spawn([title = std::move(title), body = std::move(body), reply = std::move(reply)] {
    // Notification servers read the body as markup.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    // Only the body is escaped, "a < b" becoming "a &lt; b"; the title is passed as it is, since
    // the summary is plain text. libnotify copies both strings, so the escaped one can be freed at
    // once.
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
    g_free(escaped);
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    // Drops only this process's object; a notification already shown stays on the desktop.
    g_object_unref(n);
    if (!shown) {
      reply(fail(error, "the notification could not be shown"));
      return;
    }
    reply(ok(nullptr));
  });
}

}  // namespace

void add_notification_plugin(Shell& shell) {
  auto& ops = shell.operations;
  // libnotify has to be initialised before a notification is shown, and once per process is
  // enough. The package name is the application name it gives the server.
  if (!notify_is_initted()) notify_init(shell.ctx.package.name.c_str());
  ops["notification.is_permission_granted"] = permission_granted;
  ops["notification.request_permission"] = permission_state;
  ops["notification.check_permissions"] = permission_state;
  ops["notification.permission_state"] = permission_state;
  ops["notification.notify"] = notify;
  ops["notification.show"] = notify;
}

}  // namespace kb::shell
