#include "core/clips/clip.hpp"

#include "core/util/text.hpp"

namespace kb {

std::expected<ClipList, std::string> clips_from_value(const json::Json& value) { return json::read<ClipList>(value); }

std::expected<ClipList, std::string> read_clip_list(std::string_view text) { return json::read_text<ClipList>(text); }

std::string write_clip_list_pretty(const ClipList& clips) {
  // Clip texts come from valid JSON or the transcript, so the writer cannot meet bad UTF-8;
  // should it, the bytes are replaced rather than the list lost.
  auto text = json::dump_pretty(json::write(clips));
  if (text) return *text;
  ClipList repaired = clips;
  for (auto& c : repaired) {
    for (auto* s : {&c.id, &c.title, &c.hook, &c.reason}) *s = text::lossy_utf8(*s);
  }
  return json::dump_pretty(json::write(repaired)).value_or("[]");
}

json::Json write_clips_field(const ClipList& clips) { return json::write(clips); }

}  // namespace kb
