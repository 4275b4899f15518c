/*
 * Writes the prompt that asks a model for clips and reads the clips out of its answer. The
 * settings fill the system text, the transcript becomes lines that each start with a time, and a
 * JSON schema describes the answer wanted. The answer is then checked for its shape and types,
 * while times and scores are handed on as the model gave them. The schema, `kClipKeys` and
 * `assign` describe the same six fields and have to change together.
 */
#include "core/ai/prompt.hpp"

#include <charconv>

#include "core/util/unicode.hpp"

namespace kb {

namespace prompt_detail {

// `to_chars` ignores the locale, so the decimal sign is a point everywhere: 12.34 with one digit
// gives "12.3".
std::string fixed(double value, int digits) {
  // The largest double has 309 digits before the point, so with the few decimals asked for here
  // any finite value fits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

}  // namespace prompt_detail

namespace {

using json::Json;
using prompt_detail::fixed;

// Holds exactly five `{}` placeholders, which `system_text` fills by position. Rewording must keep
// their number and order.
constexpr std::string_view kSystemTemplate[] = {
    "You are an expert short-form video editor. From a long-form video transcript you pick the moments that will "
    "work best as standalone TikTok, Instagram Reels and YouTube Shorts clips.",
    "",
    "What makes a good clip:",
    "- It stands on its own. A viewer with no context understands it. It does not open with a reference to something "
    "said earlier (\"as I said\", \"that's why\", \"and so\").",
    "- It opens with a hook in the first three seconds: a bold claim, a question, a surprising number, tension or a "
    "strong emotion.",
    "- It ends on a complete thought, a punchline or a payoff, never mid-sentence.",
    "- It has one clear idea, story or insight.",
    "",
    "Rules:",
    "- Each clip is between {} and {} seconds long; around {} seconds is ideal.",
    "- Clips must not overlap.",
    "- Return between {} and {} clips, ordered from best to worst. Return fewer only if the transcript genuinely has "
    "fewer good moments.",
    "- Use the transcript's timestamps: each line starts with its start time in seconds. Start a clip at the start "
    "time of a line. End it at the start time of the first line after the clip.",
    "- score is a calibrated 0-99 prediction of how well the clip will perform. Most clips land between 40 and 80; "
    "reserve 90+ for exceptional moments.",
    "- Write title, hook and reason in the transcript's language.",
};

std::string system_text(const ClipSearchSettings& s) {
  std::string out;
  bool first = true;
  for (auto line : kSystemTemplate) {
    if (!first) out.push_back('\n');
    first = false;
    out += line;
  }
  // The placeholders, in order; the lengths as whole seconds, the counts as integers.
  std::string values[] = {fixed(s.min_seconds, 0), fixed(s.max_seconds, 0), fixed(s.ideal_seconds, 0),
                          std::to_string(s.min_clips), std::to_string(s.max_clips)};
  std::size_t at = 0;
  // The lengths are rounded to whole seconds, so 15.4 is written as "15". With fewer than five
  // placeholders `find` would come back empty-handed and `replace` would throw.
  for (const auto& v : values) {
    at = out.find("{}", at);
    out.replace(at, 2, v);
    // The search goes on behind the inserted value, so inserted text is not searched again.
    at += v.size();
  }
  return out;
}

Json property(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

// Asks for all six keys and no others. The reader is more lenient: it insists only on `start` and
// `end`.
Json answer_schema() {
  Json props = Json::object();
  props["start"] = property("number", "Start time in seconds, copied from the transcript line where the clip begins");
  props["end"] = property("number",
                          "End time in seconds: the start time of the first line after the clip, or the end of the "
                          "last line");
  props["title"] = property("string", "Short, punchy title for the clip, at most 60 characters");
  props["hook"] = property("string", "The opening line of the clip as spoken");
  props["score"] = property("integer", "Predicted virality from 0 to 99");
  props["reason"] = property("string", "One sentence on why this clip works");

  Json clip = Json::object();
  clip["type"] = "object";
  clip["additionalProperties"] = false;
  clip["required"] = Json::array({"start", "end", "title", "hook", "score", "reason"});
  clip["properties"] = std::move(props);

  Json clips = Json::object();
  clips["type"] = "array";
  clips["items"] = std::move(clip);

  Json root = Json::object();
  root["type"] = "object";
  root["additionalProperties"] = false;
  root["required"] = Json::array({"clips"});
  root["properties"] = Json::object({{"clips", std::move(clips)}});
  return root;
}

// Whole numbers count as well, so 12 is read as 12.0, but a number in quotes is refused.
json::Result<double> read_number(const Json& v) {
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f64"));
  return v.get<double>();
}

json::Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Field i of a clip (in declared order) from `v`.
std::string assign(RawClip& clip, std::size_t i, const Json& v) {
  auto number = [&](double& out) -> std::string {
    auto r = read_number(v);
    if (!r) return r.error();
    out = *r;
    return {};
  };
  auto text = [&](std::string& out) -> std::string {
    auto r = read_text(v);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  };
  switch (i) {
    case 0:
      return number(clip.start);
    case 1:
      return number(clip.end);
    case 2:
      return text(clip.title);
    case 3:
      return text(clip.hook);
    // Read as a double although the schema asks for an integer, so an answer of 87.5 doesn't fail.
    case 4:
      return number(clip.score);
    // Index 5, `reason`; the callers keep the index below 6.
    default:
      return text(clip.reason);
  }
}

constexpr const char* kClipKeys[] = {"start", "end", "title", "hook", "score", "reason"};

// Takes a clip as an object with named keys or as an array in the order of `kClipKeys`.
json::Result<RawClip> read_raw_clip(const Json& v) {
  RawClip clip;
  if (v.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      auto found = json::find_field(v, kClipKeys[i]);
      if (!found) return std::unexpected(found.error());
      if (!*found) {
        // A clip can't do without its times; the other fields keep the defaults of `RawClip` when
        // their key is missing.
        if (i < 2) return std::unexpected(fmt::format("missing field `{}`", kClipKeys[i]));
        continue;
      }
      // A key that is present must have the right type: a title of null fails the clip, while a
      // missing title does not.
      if (auto err = assign(clip, i, **found); !err.empty()) return std::unexpected(err);
    }
    return clip;
  }
  if (v.is_array()) {
    if (v.size() < 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct RawClip with 6 elements", v.size()));
    if (v.size() > 6)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    // By position, so [12.5, 40, "A title"] sets start, end and title and leaves the rest at their
    // defaults.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto err = assign(clip, i, v[i]); !err.empty()) return std::unexpected(err);
    return clip;
  }
  return std::unexpected(json::invalid_type(v, "struct RawClip"));
}

}  // namespace

ClipPrompt build_clip_prompt(std::span<const Word> words, const ClipSearchSettings& settings) {
  ClipPrompt prompt;
  prompt.system_text = system_text(settings);

  std::string& user = prompt.user_text;
  user = "Transcript (each line: start time in seconds, then the words spoken):\n\n";
  for (const auto& line : group_transcript_lines(words)) {
    // One decimal, as the model is told to copy these times: a line starting at 75.04 begins with
    // "75.0 ".
    user += fixed(line.start, 1);
    user.push_back(' ');
    user += line.text;
    user.push_back('\n');
  }
  // The system text has a clip end at the start time of the line after it. This closing line gives
  // a clip that runs to the last words such a time to copy.
  if (!words.empty()) {
    user += fixed(words.back().end, 1);
    user += " [end of video]\n";
  }
  if (settings.custom_prompt) {
    auto trimmed = unicode::trim_white_space(*settings.custom_prompt);
    // A blank preference adds nothing, so the heading doesn't appear with no text under it.
    if (!trimmed.empty()) {
      user += "\nThe creator added these preferences. Follow them when choosing clips:\n";
      user += trimmed;
      user.push_back('\n');
    }
  }
  prompt.answer_schema = answer_schema();
  prompt.schema_name = "clips";
  prompt.output_token_limit = 16000;
  return prompt;
}

// One malformed clip fails the whole list; the good ones before it are dropped with it.
json::Result<std::vector<RawClip>> parse_clips_answer(const Json& list) {
  if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
  std::vector<RawClip> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto clip = read_raw_clip(item);
    if (!clip) return std::unexpected(clip.error());
    out.push_back(std::move(*clip));
  }
  return out;
}

// Takes {"clips": [...]} or the same struct as an array with the list as its single element,
// [[...]]. A bare list of clip objects is refused: with several clips it is too long, and with one
// the element is not a list.
json::Result<RawClips> read_raw_clips(const Json& answer) {
  const Json* list = nullptr;
  if (answer.is_object()) {
    auto found = json::find_field(answer, "clips");
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string("missing field `clips`"));
    // Points into `answer`, which outlives its use below, so the list isn't copied.
    list = *found;
  } else if (answer.is_array()) {
    if (answer.empty())
      return std::unexpected(std::string("invalid length 0, expected struct RawClips with 1 element"));
    if (answer.size() > 1)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", answer.size()));
    list = &answer[0];
  } else {
    return std::unexpected(json::invalid_type(answer, "struct RawClips"));
  }
  auto clips = parse_clips_answer(*list);
  if (!clips) return std::unexpected(clips.error());
  return RawClips{std::move(*clips)};
}

}  // namespace kb
