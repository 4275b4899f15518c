// How a plug-in operation answers the page: a value as compact JSON, or a failure whose text
// rejects the page's promise. Also the one reading of a text argument.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <utility>

#include "core/util/json.hpp"
#include "desktop/dispatcher.hpp"

namespace kb::shell {

inline Answer ok(const json::Json& value) {
  auto text = json::dump_compact(value);
  if (!text) return {false, text.error()};
  return {true, *text};
}

inline Answer fail(std::string text) { return {false, std::move(text)}; }

// A GLib failure: its message, or `fallback` when it gave none. The error is cleared.
inline Answer fail(GError*& error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  g_clear_error(&error);
  return fail(std::move(text));
}

// The string member `key` of the arguments; none when absent or not a string.
inline std::optional<std::string> text_arg(const json::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kb::shell
