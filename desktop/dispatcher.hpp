// The command dispatcher: the only door from the web interface into the program. The shell,
// kb-call and the tests all enter through `dispatch`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/util/json.hpp"
#include "desktop/app.hpp"
#include "desktop/foundation/boundary.hpp"

namespace kb {

struct Call {
  std::string command;
  json::Json args = json::Json::object();
  bool bytes_payload = false;  // the transport delivered raw bytes instead of JSON
};

// Success carries compact JSON text; failure the plain error text.
struct Answer {
  bool ok = false;
  std::string text;
};

// Takes exactly one answer.
using Reply = std::function<void(Answer)>;

using CommandResult = std::expected<json::Json, std::string>;

// JSON null for a body that has nothing to return, or its failure text.
inline CommandResult null_or_error(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return json::Json(nullptr);
}

// An argument that could not be decoded; its text is the whole "invalid args ..." message.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The argument keys of a command: all the page's wrapper sends, and all its body may read.
using ArgNames = std::vector<std::string>;

// The keys of a record that a command reads whole (`Args::record<T>()`): its fields, in order.
template <json::IsRecord T>
ArgNames record_arg_names() {
  return std::apply([](const auto&... f) { return ArgNames{std::string(f.key)...}; }, json::Record<T>::fields);
}

// Decodes a call's arguments by key with the dispatcher's rules and texts. Failures throw
// ArgumentError, which the dispatcher answers; the body does not go on. A key outside the
// command's names is a bug in its row and throws std::logic_error.
class Args {
 public:
  Args(const Call& call, const ArgNames& names) : call_(call), names_(names) {}
  Args(const Call&, ArgNames&&) = delete;  // the names outlive the call: they are its row's

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  double number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<std::uint64_t> optional_uint(std::string_view key) const;

  // A structured argument read by its type's reader; absent is a failure, null is up to the reader.
  template <class T>
  T record(std::string_view key) const {
    const json::Json* v = required(key);
    auto r = json::read<T>(*v);
    if (!r) fail(key, r.error());
    return std::move(*r);
  }

  // The whole argument object as one record: each field read as that key alone would be, with
  // the same failure texts (a required field absent is a missing key).
  template <json::IsRecord T>
  T record() const {
    T out{};
    std::apply([&](const auto&... f) { (read_field(out, f), ...); }, json::Record<T>::fields);
    return out;
  }

  const std::string& command() const { return call_.command; }

 private:
  template <class T, class F>
  void read_field(T& out, const F& f) const {
    const json::Json* v = f.required ? required(f.key) : lookup(f.key);
    if (!v) return;
    auto r = json::read<std::decay_t<decltype(out.*(f.member))>>(*v);
    if (!r) fail(f.key, r.error());
    out.*(f.member) = std::move(*r);
  }

  const json::Json* lookup(std::string_view key) const;
  const json::Json* required(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

  const Call& call_;
  const ArgNames& names_;
};

using CommandBody = std::function<CommandResult(App&, const Args&)>;

enum class Runs { at_once, as_task };

struct Command {
  Runs runs;
  ArgNames args;
  CommandBody body;
};

class CommandTable {
 public:
  // A name added twice is a bug in the table: std::logic_error naming the command.
  void add(std::string name, Runs runs, ArgNames args, CommandBody body);
  const Command* find(std::string_view name) const;
  // Every command's name, in order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The table of every command, built once. The commands fill it (desktop/commands): the
// dispatcher knows only the table's shape.
const CommandTable& command_table();

// True when the name is a command: the call is then answered exactly once (before returning
// for short commands, from the task for long ones). False leaves the call unanswered.
bool invoke_handler(App& app, Call call, Reply reply);

// invoke_handler, answering "Command {} not found" itself for an unknown name.
void dispatch(App& app, Call call, Reply reply);

// Turns a command's value into its answer (compact JSON, or the writer's error).
Answer answer_from(const CommandResult& result);

// A failure's text as the page gets it: valid UTF-8 (a text that is not cannot be shown) and
// never empty. Every answer of `invoke_handler` passes through it; a path that can fail without
// words should still say its own sentence, this is the last guard.
std::string shown_failure_text(std::string_view command, std::string text);

}  // namespace kb
