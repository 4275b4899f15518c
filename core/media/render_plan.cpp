/*
 * Turns a render plan into a single JSON object, building the nested parts first and moving them
 * into their parent. The captions and the sound have writers of their own, which the plan's writer
 * calls and other code can call alone for just that part. Values are written as they stand,
 * without checks.
 */
#include "core/media/render_plan.hpp"

#include "core/util/text.hpp"

namespace kb {

json::Json write_captions_field(const std::optional<CaptionTrack>& captions) {
  // A plan without captions yields null rather than an empty object, so the "captions" key is
  // present either way.
  if (!captions) return nullptr;
  json::Json lines = json::Json::array();
  for (const auto& line : captions->lines) {
    json::Json words = json::Json::array();
    for (const auto& w : line.words) {
      json::Json word = json::Json::object();
      word["start"] = w.start;
      word["end"] = w.end;
      word["text"] = w.text;
      words.push_back(std::move(word));
    }
    json::Json l = json::Json::object();
    l["start"] = line.start;
    l["end"] = line.end;
    // words is moved from here, which is fine because each line starts a fresh array.
    l["words"] = std::move(words);
    lines.push_back(std::move(l));
  }
  json::Json out = json::Json::object();
  out["style"] = write_caption_style(captions->style);
  out["lines"] = std::move(lines);
  return out;
}

json::Json write_audio_field(const AudioPlan& audio) {
  json::Json out = json::Json::object();
  out["enabled"] = audio.enabled;
  out["loudnorm"] = audio.loudnorm;
  out["target_lufs"] = audio.target_lufs;
  return out;
}

json::Json write_render_plan(const RenderPlan& plan) {
  json::Json crop = json::Json::object();
  crop["width"] = plan.crop.width;
  crop["height"] = plan.crop.height;
  crop["keyframes"] = json::write(plan.crop.keyframes);
  json::Json out = json::Json::object();
  out["version"] = plan.version;
  out["clip_id"] = plan.clip_id;
  // A native path is raw bytes and need not be valid UTF-8, which JSON text requires.
  out["source"] = text::lossy_utf8(plan.source.native());
  out["source_width"] = plan.source_width;
  out["source_height"] = plan.source_height;
  out["start"] = plan.start;
  out["end"] = plan.end;
  out["aspect"] = json::write(plan.aspect);
  out["output_width"] = plan.output_width;
  out["output_height"] = plan.output_height;
  out["fps"] = plan.fps;
  out["crop"] = std::move(crop);
  out["captions"] = write_captions_field(plan.captions);
  out["audio"] = write_audio_field(plan.audio);
  return out;
}

}  // namespace kb
