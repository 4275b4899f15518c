// kb-call: runs commands through the real dispatcher with the real data folder.
//
//   kb-call COMMAND [JSON-ARGS] [--then AFTER_MS COMMAND JSON-ARGS]...
//
// Prints each event as {"event":NAME,"payload":...}, each --then answer as
// {"then":COMMAND,"ok":...} or {"then":COMMAND,"error":...}, and last the first command's
// {"ok":ANSWER} or {"error":TEXT}. Exit status 0 or 1 by the first command. Logs go to stderr.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/crash/fatal.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/message_size.hpp"
#include "desktop/startup.hpp"

namespace {

using kb::json::Json;

struct Printer final : kb::EventSink {
  std::mutex mutex;
  void line(const Json& value) {
    auto text = kb::json::dump_compact(value);
    std::lock_guard guard(mutex);
    std::fwrite(text ? text->data() : "null", 1, text ? text->size() : 4, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // Answers are already JSON text: splice them in rather than parse them again.
  void raw(const std::string& prefix, const std::string& json_text) {
    std::lock_guard guard(mutex);
    std::fputs(prefix.c_str(), stdout);
    std::fputs(json_text.c_str(), stdout);
    std::fputs("}\n", stdout);
    std::fflush(stdout);
  }
  void emit(std::string_view event, const Json& payload) override {
    Json line_value = Json::object();
    line_value["event"] = std::string(event);
    line_value["payload"] = payload;
    line(line_value);
  }
};

struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  kb::Answer answer;
  void set(kb::Answer a) {
    std::lock_guard guard(mutex);
    answer = std::move(a);
    done = true;
    cv.notify_all();
  }
  kb::Answer wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    return answer;
  }
};

struct Step {
  long after_ms = 0;
  std::string command;
  std::string args;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "kb-call: %s\nusage: kb-call COMMAND [JSON-ARGS] [--then AFTER_MS COMMAND JSON-ARGS]...\n", why);
  std::exit(2);
}

// The call of a step, or the refusal of its arguments' text when that is over the message limit.
std::expected<kb::Call, std::string> make_call(const Step& step) {
  if (auto refusal = kb::refuse_large_message(step.args.size())) return std::unexpected(std::move(*refusal));
  kb::Call call;
  call.command = step.command;
  if (!step.args.empty()) {
    auto parsed = kb::json::parse(step.args);
    if (!parsed) usage(("arguments of " + step.command + " are not JSON: " + parsed.error()).c_str());
    call.args = std::move(*parsed);
  }
  return call;
}

void send(kb::App& app, const Step& step, kb::Reply reply) {
  auto call = make_call(step);
  if (!call) return reply({false, std::move(call.error())});
  kb::dispatch(app, std::move(*call), std::move(reply));
}

std::string error_json(const std::string& text) { return kb::json::dump_compact(Json(text)).value_or("\"\""); }

}  // namespace

int main(int argc, char** argv) {
  kb::prepare_process();
  kb::crash::install_tensor_abort_handler();
  kb::install_logging(kb::log::Output::standard_error);

  if (argc < 2) usage("no command");
  Step first{0, argv[1], ""};
  int i = 2;
  if (i < argc && std::string(argv[i]) != "--then") first.args = argv[i++];
  std::vector<Step> thens;
  while (i < argc) {
    if (std::string(argv[i]) != "--then" || i + 2 >= argc) usage("bad --then");
    Step s;
    char* end = nullptr;
    s.after_ms = std::strtol(argv[i + 1], &end, 10);
    if (!end || *end || s.after_ms < 0) usage("AFTER_MS must be a whole number of milliseconds");
    s.command = argv[i + 2];
    i += 3;
    if (i < argc && std::string(argv[i]) != "--then") s.args = argv[i++];
    thens.push_back(std::move(s));
  }

  Printer printer;
  auto app = std::make_unique<kb::App>();
  app->events = &printer;
  // The window's fatal-error handlers: a failure here leaves a report as it would there.
  if (auto dir = kb::data_dir(*app)) {
    (void)kb::tighten_data_dir(*dir);
    kb::crash::install_fatal_hook(*dir);
  }

  auto started = std::chrono::steady_clock::now();
  Pending first_answer;
  send(*app, first, [&](kb::Answer a) { first_answer.set(std::move(a)); });

  std::vector<std::thread> senders;
  for (const auto& step : thens) {
    senders.emplace_back([&, step] {
      std::this_thread::sleep_until(started + std::chrono::milliseconds(step.after_ms));
      Pending p;
      send(*app, step, [&](kb::Answer a) { p.set(std::move(a)); });
      auto a = p.wait();
      std::string prefix = "{\"then\":" + error_json(step.command) + (a.ok ? ",\"ok\":" : ",\"error\":");
      printer.raw(prefix, a.ok ? a.text : error_json(a.text));
    });
  }

  auto answer = first_answer.wait();
  for (auto& t : senders) t.join();
  if (answer.ok) {
    printer.raw("{\"ok\":", answer.text);
  } else {
    printer.raw("{\"error\":", error_json(answer.text));
  }
  app->runtime.shutdown();
  std::fflush(stdout);
  // Detached background work must not hold the process.
  std::_Exit(answer.ok ? 0 : 1);
}
