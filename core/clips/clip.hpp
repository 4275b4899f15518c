// Clip records and clip lists: one proposed clip of a source video, its JSON forms and the
// list files "clips.json" and "clips-active.json".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"

namespace kb {

struct Clip {
  std::string id;
  double start = 0;
  double end = 0;
  std::string title;
  std::string hook;
  std::uint8_t score = 0;
  std::string reason;
};

using ClipList = std::vector<Clip>;

// A list given as a JSON array.
std::expected<ClipList, std::string> clips_from_value(const json::Json& value);
// The reader of the list files.
std::expected<ClipList, std::string> read_clip_list(std::string_view text);

// The whole content of a list file.
std::string write_clip_list_pretty(const ClipList& clips);
// The compact `clips` value of a result object.
json::Json write_clips_field(const ClipList& clips);

}  // namespace kb

template <>
struct kb::json::Record<kb::Clip> {
  static constexpr std::string_view name = "Clip";
  static constexpr auto fields =
      std::make_tuple(required("id", &Clip::id), required("start", &Clip::start), required("end", &Clip::end),
                      required("title", &Clip::title), required("hook", &Clip::hook), required("score", &Clip::score),
                      field("reason", &Clip::reason));
};
