/*
 * Takes a call from its command name to one answer. `dispatch` answers unknown names itself and
 * hands the rest to `invoke_handler`, which runs the command's body at once or in a spawned task.
 * The body reads its arguments through `Args`, whose failures are thrown and end, like the body's
 * other exceptions, as failed answers in `run_body_unchecked`. Failure texts are made fit to show
 * before the reply gets them.
 */
#include "desktop/dispatcher.hpp"

#include <algorithm>
#include <memory>

#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace {

Answer run_body_unchecked(App& app, const Call& call, const Command& command) {
  try {
    // `Args` holds references to the call and to the row's names, so both must stay alive until
    // the body returns.
    Args args(call, command.args);
    return answer_from(command.body(app, args));
  } catch (const ArgumentError& e) {
    // Caught ahead of std::exception, its base: otherwise bad arguments would also be reported as
    // boundary exceptions.
    return {false, e.what()};
  } catch (const std::exception& e) {
    report_boundary_exception(e.what());
    return {false, e.what()};
  } catch (...) {
    report_boundary_exception("unknown exception");
    return {false, "unknown exception"};
  }
}

// Runs the body with its arguments; every failure becomes the answer text.
Answer run_body(App& app, const Call& call, const Command& command) {
  Answer answer = run_body_unchecked(app, call, command);
  // Success text is JSON from `answer_from` and stays untouched.
  if (!answer.ok) answer.text = shown_failure_text(call.command, std::move(answer.text));
  return answer;
}

}  // namespace

const json::Json* Args::lookup(std::string_view key) const {
  // Checked before the payload is looked at, so a wrong row shows up even when the call carries
  // the key.
  if (std::find(names_.begin(), names_.end(), key) == names_.end())
    throw std::logic_error(
        fmt::format("command {} reads the argument {}, which its row does not name", call_.command, key));
  // Raw bytes have no keys, so even an optional argument fails here instead of reading as absent.
  if (call_.bytes_payload) {
    throw ArgumentError(
        fmt::format("invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used "
                    "a bytes payload",
                    key, call_.command, call_.command, key));
  }
  // Arguments that are an array or a plain value count as having no keys: optional ones are
  // absent, required ones are reported missing.
  if (!call_.args.is_object()) return nullptr;
  auto found = json::find_field(call_.args, key);
  if (!found) fail(key, found.error());
  return *found;
}

const json::Json* Args::required(std::string_view key) const {
  const json::Json* v = lookup(key);
  // Only absence fails here. A JSON null is still a value and goes on to the type's reader.
  if (!v) fail(key, fmt::format("command {} missing required key {}", call_.command, key));
  return v;
}

void Args::fail(std::string_view key, std::string_view reason) const {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, reason));
}

std::string Args::text(std::string_view key) const { return record<std::string>(key); }

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const json::Json* v = lookup(key);
  // Absent and null mean the same here; a value of the wrong type is still a failure.
  if (!v || v->is_null()) return std::nullopt;
  auto r = json::read<std::string>(*v);
  if (!r) fail(key, r.error());
  return *r;
}

double Args::number(std::string_view key) const { return record<double>(key); }

bool Args::boolean(std::string_view key) const { return record<bool>(key); }

std::optional<std::uint64_t> Args::optional_uint(std::string_view key) const {
  const json::Json* v = lookup(key);
  if (!v || v->is_null()) return std::nullopt;
  auto r = json::read<std::uint64_t>(*v);
  if (!r) fail(key, r.error());
  return *r;
}

void CommandTable::add(std::string name, Runs runs, ArgNames args, CommandBody body) {
  // `name` is copied into the map, not moved, so it is still whole for the message below.
  if (!commands_.try_emplace(name, Command{runs, std::move(args), std::move(body)}).second)
    throw std::logic_error(fmt::format("command {} is added to the command table twice", name));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  // Map entries do not move when others are added, so a task may keep this pointer while the table
  // lives.
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

std::string shown_failure_text(std::string_view command, std::string text) {
  if (!text::valid_utf8(text)) text = text::lossy_utf8(text);
  // Trimming serves only this test; a text with words in it keeps its outer white space.
  if (unicode::trim_white_space(text).empty())
    return fmt::format("Something went wrong and no reason was given (in {}).", text::echo(command));
  return text;
}

Answer answer_from(const CommandResult& result) {
  if (!result) return {false, result.error()};
  auto text = json::dump_compact(*result);
  // A value that cannot be written as JSON turns a successful command into a failed answer.
  if (!text) return {false, text.error()};
  return {true, std::move(*text)};
}

bool invoke_handler(App& app, Call call, Reply reply) {
  const Command* command = command_table().find(call.command);
  if (!command) return false;
  // The arguments are freed before the answer goes: whoever holds the reply can give a large
  // message's memory back once it is answered.
  if (command->runs == Runs::at_once) {
    Answer answer = run_body(app, call, *command);
    call = Call{};
    reply(std::move(answer));
    return true;
  }
  // The task owns the call through this pointer, so it can free the arguments before replying.
  // `app` is captured by reference and must outlive the task.
  auto shared_call = std::make_shared<Call>(std::move(call));
  app.runtime.spawn([&app, shared_call, command, reply = std::move(reply)]() mutable {
    Answer answer = run_body(app, *shared_call, *command);
    shared_call.reset();
    run_guarded([&] { reply(std::move(answer)); });
  });
  return true;
}

void dispatch(App& app, Call call, Reply reply) {
  std::string name = call.command;
  // The reply is moved into the handler only when the name is known.
  if (!command_table().find(name)) {
    reply({false, fmt::format("Command {} not found", text::echo(name))});
    return;
  }
  // The name was found just above, so the false result, which would leave the call unanswered,
  // cannot occur here.
  invoke_handler(app, std::move(call), std::move(reply));
}

}  // namespace kb
