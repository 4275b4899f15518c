// The announcer plug-in: what the page announces, said by the desktop's screen reader. The web
// view sends no event when a live region's text changes, so the page's announcements also come
// here and are presented through GTK's accessibility layer: a label whose role is notification,
// given its text and then shown, is read out as it becomes showing. The labels stand in the
// header bar's empty title, drawn fully transparent and never focusable: nothing is seen and
// no Tab stop is added.
#include <atk/atk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "shell/answer.hpp"
#include "shell/plugins/announcement.hpp"
#include "shell/plugins/plugins.hpp"

namespace kb::shell {

namespace {

using json::Json;

// The newest few labels are kept after they are hidden: the screen reader asks for a label's
// text some time after it was shown, and a label destroyed by then is not read at all.
constexpr std::size_t kKeptLabels = 4;

struct Announcer {
  Shell* shell = nullptr;
  AnnouncementPacing pacing;
  guint timer = 0;
  std::deque<GtkWidget*> labels;  // oldest first
};

void present(Announcer& a, const std::string& text) {
  GtkWidget* host = a.shell->announcer_host;
  if (!host) return;
  for (GtkWidget* old : a.labels) gtk_widget_hide(old);
  while (a.labels.size() >= kKeptLabels) {
    gtk_widget_destroy(a.labels.front());
    a.labels.pop_front();
  }
  // A fresh label for each text: one label shown again would be read with whatever text it
  // holds by the time the reader asks.
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
  gtk_widget_set_opacity(label, 0);
  gtk_widget_set_can_focus(label, FALSE);
  atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_NOTIFICATION);
  gtk_container_add(GTK_CONTAINER(host), label);
  a.labels.push_back(label);
  gtk_widget_show(label);
}

void schedule(Announcer& a);

gboolean on_due(gpointer data) {
  auto& a = *static_cast<Announcer*>(data);
  a.timer = 0;
  if (auto text = a.pacing.due(AnnouncementPacing::Clock::now())) present(a, *text);
  schedule(a);
  return G_SOURCE_REMOVE;
}

void schedule(Announcer& a) {
  if (a.timer) g_source_remove(a.timer);
  a.timer = 0;
  auto at = a.pacing.next_due();
  if (!at) return;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - AnnouncementPacing::Clock::now());
  a.timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)), on_due, &a);
}

}  // namespace

void add_announcer_plugin(Shell& shell) {
  auto announcer = std::make_shared<Announcer>();
  announcer->shell = &shell;
  shell.operations["announcer.say"] = [announcer](Shell&, const Json& args, Reply reply) {
    auto said = read_announcement(args);
    if (!said) return reply(fail(said.error()));
    if (auto text = announcer->pacing.take(std::move(*said), AnnouncementPacing::Clock::now()))
      present(*announcer, *text);
    schedule(*announcer);
    reply(ok(nullptr));
  };
}

}  // namespace kb::shell
