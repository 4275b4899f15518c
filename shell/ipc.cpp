// The IPC bridge: calls from the page through the "ipc" message handler, their answers, and
// events and scripts sent to the page.
#include <atomic>
#include <utility>

#include "core/util/log.hpp"
#include "desktop/message_size.hpp"
#include "shell/shell.hpp"

namespace kb::shell {

namespace {

// Holds the page's pending promise. The answer goes out on the main loop, exactly once; a
// call dropped without an answer is rejected rather than left hanging.
class PendingReply {
 public:
  // References are taken because a command may answer long after on_ipc has returned; the
  // destructor gives them back.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // May run on whichever thread drops the last shared_ptr, so even the unreferencing is posted to
  // the main loop. The pointers are copied to locals because the object is gone by the time a
  // closure runs.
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
    // The first caller wins. A later answer, such as the one from on_ipc's catch block after a
    // command has already replied, is dropped here.
    if (answered_.exchange(true)) return;
    // The closure takes references of its own, since this object may be destroyed before the main
    // loop reaches it.
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    post_to_main([reply, context, a = std::move(a)] {
      if (a.ok) {
        g_autoptr(JSCValue) value = jsc_value_new_string(context, a.text.c_str());
        webkit_script_message_reply_return_value(reply, value);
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

// Every path returns TRUE, which tells WebKit the reply is taken care of, even when the answer
// follows later through the shared PendingReply. Exceptions are caught inside because they must
// not unwind through GLib's C frames.
gboolean on_ipc(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  try {
    // Only the embedded interface may reach the program.
    if (!is_app_uri(webkit_web_view_get_uri(shell.view))) {
      pending->answer({false, "calls are accepted only from the application's own pages"});
      return TRUE;
    }
    if (!jsc_value_is_string(message)) {
      pending->answer({false, "invalid IPC message: expected a JSON string"});
      return TRUE;
    }
    g_autofree char* text = jsc_value_to_string(message);
    std::string_view body(text ? text : "");
    if (auto refusal = refuse_large_message(body.size())) {
      log::app()->warn("refused a page message of {} bytes", body.size());
      pending->answer({false, std::move(*refusal)});
      return TRUE;
    }
    // The heap is trimmed once the last copy of the reply goes, which is after the call's
    // arguments are freed.
    std::shared_ptr<void> release(nullptr, [size = body.size()](void*) { release_after_message(size); });
    // The deleter of `release` runs although its pointer is null. This closure carries a copy, so
    // whoever keeps the Reply also holds back the trim.
    Reply answer = [pending, release](Answer a) { pending->answer(std::move(a)); };
    auto parsed = json::parse(body);
    // The raw text is freed as soon as it is parsed; the null left in `text` keeps g_autofree from
    // freeing it again. `body` dangles from here on.
    g_free(std::exchange(text, nullptr));
    auto cmd = parsed ? json::find_field(*parsed, "cmd") : nullptr;
    auto given = parsed ? json::find_field(*parsed, "args") : nullptr;
    if (!parsed || !parsed->is_object() || !cmd || !*cmd || !(*cmd)->is_string() || !given) {
      answer({false, "invalid IPC message: expected {\"cmd\": NAME, \"args\": {...}}"});
      return TRUE;
    }
    std::string name = (*cmd)->get<std::string>();
    json::Json args = json::Json::object();
    // Moved, not copied: a large message is held once.
    if (*given && !(*given)->is_null()) args = std::move(parsed->at("args"));
    parsed = json::Json();
    handle_page_call(shell, std::move(name), std::move(args), std::move(answer));
  } catch (const std::exception& e) {
    log::app()->error("page call failed error={}", e.what());
    report_boundary_exception(e.what());
    pending->answer({false, e.what()});
  }
  return TRUE;
}

}  // namespace

void connect_ipc(Shell& shell, WebKitUserContentManager* ucm) {
  // Connected before the handler is registered, so no message arrives without a listener. The
  // detail after `::` must equal the registered name.
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
}

void run_page_script(Shell& shell, const std::string& script) {
  if (!shell.view) return;
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void PageEventSink::emit(std::string_view event, const json::Json& payload) {
  auto name = json::dump_compact(json::Json(std::string(event)));
  auto body = json::dump_compact(payload);
  if (!name || !body) {
    log::app()->warn("event {} could not be written error={}", event, !name ? name.error() : body.error());
    return;
  }
  // Both parts are already JSON and need no further quoting: event `a` with payload {"n":1} gives
  // window.__kbEvent("a",{"n":1}) after the guard. A page that has not defined the function yet
  // misses the event.
  std::string script = "window.__kbEvent && window.__kbEvent(" + *name + "," + *body + ");";
  Shell* shell = &shell_;
  post_to_main([shell, script = std::move(script)] { run_page_script(*shell, script); });
}

void handle_page_call(Shell& shell, std::string name, json::Json args, Reply reply) {
  // Plug-in operations carry their plug-in's name before a dot; commands never do.
  if (name.find('.') != std::string::npos) {
    // The capability check precedes the lookup, so a refused name gets the refusal whether or not
    // it is registered.
    if (auto refusal = refuse_operation(shell.ctx.config.capability, name, shell.options.automation)) {
      reply({false, std::move(*refusal)});
      return;
    }
    auto it = shell.operations.find(name);
    if (it == shell.operations.end()) {
      reply({false, fmt::format("{} is not available on this platform", name)});
      return;
    }
    // Runs on the calling thread, which is the main loop for page calls. `args` ends with this
    // function, so an operation that finishes later must copy what it needs.
    it->second(shell, args, std::move(reply));
    return;
  }
  Call call;
  call.command = std::move(name);
  call.args = std::move(args);
  App* app = &shell.app;
  // Commands leave the main loop here and start in the order they were posted.
  shell.worker.post([app, call = std::move(call), reply = std::move(reply)]() mutable {
    dispatch(*app, std::move(call), std::move(reply));
  });
}

}  // namespace kb::shell
