// Reading the text of a settings file: one object (or array) with only white space around it,
// whose members the reader does not know are skipped whatever their value holds.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "core/util/json.hpp"

namespace kb::json {

// Parses a settings text. In an object, the values of top-level members whose key is not in
// `known` are only checked for JSON syntax: a lone surrogate escape or a number beyond double
// range there is skipped with the member, and its nesting is walked without recursion, so only
// the file's size limits it. A byte-order mark, or anything other than space, tab, line feed and carriage return
// around the value, is an error. `maps_allowing_repeats` as for `parse`.
Result<Json> parse_settings(std::string_view text, std::span<const std::string_view> known,
                            std::initializer_list<std::string_view> maps_allowing_repeats = {});

}  // namespace kb::json
