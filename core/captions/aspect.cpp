/*
 * Turns an id or a JSON value into an aspect; both accepted JSON forms end in the same lookup, so
 * they share one set of ids and one unknown-id error.
 */
#include "core/captions/aspect.hpp"

namespace kb {

json::Result<Aspect> aspect_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kAspectIds.size(); ++i) {
    // The index becomes the enum value, so kAspectIds must keep the enum's order: "landscape" at
    // index 2 is Aspect::landscape.
    if (kAspectIds[i] == text) return static_cast<Aspect>(i);
  }
  return std::unexpected(json::unknown_variant(text, kAspectIds.data(), kAspectIds.size()));
}

json::Result<Aspect> aspect_from_value(const json::Json& value) {
  if (value.is_string()) return aspect_from_str(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto aspect = aspect_from_str(value.begin().key());
    if (!aspect) return aspect;
    // {"square": null} gives square, while {"square": 1} is refused.
    if (!value.begin().value().is_null())
      return std::unexpected(json::invalid_type(value.begin().value(), "unit variant"));
    return aspect;
  }
  return std::unexpected(json::invalid_type(value, "string or map"));
}

}  // namespace kb
