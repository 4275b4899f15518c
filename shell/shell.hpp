// The Linux shell: one GTK window with a WebKit view showing the embedded interface, the
// application and local-file schemes, the IPC channel, events, drops and the plug-ins.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/shell_config.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/files/file_scope.hpp"
#include "desktop/files/media_server.hpp"
#include "shell/main_thread.hpp"

namespace kb::shell {

struct Shell;

// A plug-in operation: runs on the main thread and answers through `reply` exactly once.
using Operation = std::function<void(Shell&, const json::Json& args, Reply reply)>;

struct Options {
  bool automation = false;
  std::string executable;         // recorded at start for restarts
  std::vector<std::string> argv;  // the arguments the process was started with
  std::chrono::steady_clock::time_point started;
};

// Under --automation: the answers queued for the open-file dialog and the plug-in calls seen.
struct AutomationState {
  std::deque<std::optional<std::string>> dialog_answers;
  json::Json log = json::Json::array();
};

struct Shell {
  App& app;
  ShellContext ctx;
  Options options;
  std::unique_ptr<MediaServer> media;
  std::string csp;
  std::map<std::string, Operation, std::less<>> operations;
  std::vector<std::string> plugins;  // registered plug-in names, in order
  SerialWorker worker;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  GtkWidget* announcer_host = nullptr;  // the header bar's empty title, where announcements stand
  bool drop_over = false;               // a drag is over the view
  bool drop_pending = false;            // the user dropped; the data is on its way
  bool first_paint_logged = false;
  AutomationState automation;

  Shell(App& a, ShellContext c, Options o) : app(a), ctx(std::move(c)), options(std::move(o)) {}
};

// Registers the named plug-in's operations; unknown names are a programming error.
void register_plugin(Shell& shell, const std::string& name);
// The shell's own operations (application, window, events).
void register_core_operations(Shell& shell);

// The test hooks "automation.*", registered only under --automation.
void register_automation_operations(Shell& shell);
// Under --automation, records a plug-in call for "automation.shell_log" and returns true.
bool record_for_automation(Shell& shell, std::string_view operation, const json::Json& args);
// Under --automation the open-file dialog answers from the queue instead of showing itself.
std::optional<std::string> next_dialog_answer(Shell& shell);

// Picks how WebKit paints before its first process starts: on a machine without a GPU render
// node it paints on the CPU.
void choose_painting();

// The web view's context, with a website data manager whose data lives in the data folder and
// whose cache lives in the cache folder (never WebKit's default folders).
WebKitWebContext* make_web_context(Shell& shell);

// Sets up the web context, the schemes and the media server, creates the window and loads
// the entry page.
void create_window(Shell& shell);

// "<application origin>/" and whether a URI is one of the embedded interface's pages.
std::string app_prefix();
bool is_app_uri(const char* uri);
// Marks the application and local-file schemes secure and CORS-enabled and serves them.
void register_schemes(Shell& shell);
// Connects the page's "ipc" message handler.
void connect_ipc(Shell& shell, WebKitUserContentManager* ucm);
// Takes file drops from the view and reports them to the page.
void connect_drops(Shell& shell);

// Handles one call from the page: plug-in operations are checked against the capability,
// everything else goes to the command dispatcher on the serial worker.
void handle_page_call(Shell& shell, std::string name, json::Json args, Reply reply);

// Delivers events to the page, in emission order, from any thread.
class PageEventSink final : public EventSink {
 public:
  explicit PageEventSink(Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, const json::Json& payload) override;

 private:
  Shell& shell_;
};

// Runs a script in the page (not subject to the page's policy); main thread only.
void run_page_script(Shell& shell, const std::string& script);

}  // namespace kb::shell
