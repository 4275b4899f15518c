// The end-to-end tests' hooks: a queue of answers for the open-file dialog and a log of the
// plug-in calls that would reach the desktop (dialogs, notifications, the file manager, links,
// restarts). Nothing here exists without --automation.
#include "shell/answer.hpp"
#include "shell/shell.hpp"

namespace kb::shell {

namespace {

using json::Json;

void queue_dialog_answer(Shell& shell, const Json& args, Reply reply) {
  const Json* path = args.is_object() && args.contains("path") ? &args["path"] : nullptr;
  if (!path || !(path->is_null() || path->is_string()))
    return reply(fail("invalid args `path` for command `automation.queue_dialog_answer`: expected a string or null"));
  shell.automation.dialog_answers.push_back(path->is_string() ? std::optional(path->get<std::string>()) : std::nullopt);
  reply(ok(nullptr));
}

void shell_log(Shell& shell, const Json&, Reply reply) { reply(ok(shell.automation.log)); }

}  // namespace

void register_automation_operations(Shell& shell) {
  if (!shell.options.automation) return;
  shell.operations["automation.queue_dialog_answer"] = queue_dialog_answer;
  shell.operations["automation.shell_log"] = shell_log;
}

bool record_for_automation(Shell& shell, std::string_view operation, const json::Json& args) {
  if (!shell.options.automation) return false;
  shell.automation.log.push_back({{"operation", std::string(operation)}, {"args", args}});
  return true;
}

std::optional<std::string> next_dialog_answer(Shell& shell) {
  if (shell.automation.dialog_answers.empty()) return std::nullopt;
  auto answer = std::move(shell.automation.dialog_answers.front());
  shell.automation.dialog_answers.pop_front();
  return answer;
}

}  // namespace kb::shell
