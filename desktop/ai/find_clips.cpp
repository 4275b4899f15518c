#include "desktop/ai/find_clips.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/ai/prices.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/sha256.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr double kLineWindow = 4.0;
constexpr double kLongestSnapped = 72.0;
constexpr double kCutLength = 60.0;
constexpr double kShortest = 9.0;
constexpr double kLeadIn = 0.15;
constexpr double kTail = 0.25;
constexpr double kTitleWindow = 5.0;
constexpr double kHookWindow = 4.0;
constexpr std::size_t kTitleChars = 80;
constexpr double kOverlapTolerance = 0.5;
constexpr std::size_t kClipLimit = 15;

// The candidate nearest to `t`; on equal distance the earlier one (candidates are in time order).
template <class It, class Get>
std::optional<double> nearest(It first, It last, double t, Get get, double window) {
  std::optional<double> best;
  double best_distance = 0;
  for (auto it = first; it != last; ++it) {
    double v = get(*it);
    double d = std::fabs(v - t);
    if (d > window) continue;
    if (!best || d < best_distance) {
      best = v;
      best_distance = d;
    }
  }
  return best;
}

double snap(double t, std::span<const TranscriptLine> lines, std::span<const Word> words, bool at_end) {
  auto line_time = [&](const TranscriptLine& l) { return at_end ? l.end : l.start; };
  auto word_time = [&](const Word& w) { return at_end ? w.end : w.start; };
  if (auto l = nearest(lines.begin(), lines.end(), t, line_time, kLineWindow)) return *l;
  auto w = nearest(words.begin(), words.end(), t, word_time, INFINITY);
  return w ? *w : t;
}

std::string words_text(std::span<const Word> words, double from, double to) {
  return join_word_texts(words_in_range(words, from, to));
}

json::Result<std::optional<double>> read_cost(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f64"));
  return std::optional<double>(v.get<double>());
}

constexpr const char* kRunKeys[] = {"clips", "provider", "model", "input_tokens", "output_tokens", "cost_usd", "cached"};

std::string assign(AiRun& run, std::size_t i, const Json& v) {
  auto put = [](auto& field, auto r) -> std::string {
    if (!r) return r.error();
    field = std::move(*r);
    return {};
  };
  switch (i) {
    case 0: return put(run.clips, clips_from_value(v));
    case 1: return put(run.provider, provider_from_value(v));
    case 2: return put(run.model, json::read<std::string>(v));
    case 3: return put(run.input_tokens, json::read<std::uint64_t>(v));
    case 4: return put(run.output_tokens, json::read<std::uint64_t>(v));
    case 5: return put(run.cost_usd, read_cost(v));
    default: return put(run.cached, json::read<bool>(v));
  }
}

}  // namespace

json::Result<AiTarget> ai_target_from_value(const Json& v) {
  AiTarget t;
  auto base = [&](const Json& b) -> std::string {
    auto r = json::read<std::optional<std::string>>(b);
    if (!r) return r.error();
    t.base_url = std::move(*r);
    return {};
  };
  if (v.is_object()) {
    auto p = json::find_field(v, "provider");
    if (!p) return std::unexpected(p.error());
    if (!*p) return std::unexpected(std::string("missing field `provider`"));
    auto m = json::find_field(v, "model");
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(std::string("missing field `model`"));
    auto provider = provider_from_value(**p);
    if (!provider) return std::unexpected(provider.error());
    auto model = json::read<std::string>(**m);
    if (!model) return std::unexpected(model.error());
    t.provider = *provider;
    t.model = std::move(*model);
    auto b = json::find_field(v, "base_url");
    if (!b) return std::unexpected(b.error());
    if (*b)
      if (auto err = base(**b); !err.empty()) return std::unexpected(err);
    return t;
  }
  if (v.is_array()) {
    // Exactly three: the record reader would fill missing elements with defaults.
    if (v.size() != 3) return std::unexpected(fmt::format("invalid length {}, expected struct AiTarget with 3 elements", v.size()));
    auto provider = provider_from_value(v[0]);
    if (!provider) return std::unexpected(provider.error());
    auto model = json::read<std::string>(v[1]);
    if (!model) return std::unexpected(model.error());
    t.provider = *provider;
    t.model = std::move(*model);
    if (auto err = base(v[2]); !err.empty()) return std::unexpected(err);
    return t;
  }
  return std::unexpected(json::invalid_type(v, "struct AiTarget"));
}

Json write_ai_run(const AiRun& run) {
  Json o = Json::object();
  o["clips"] = write_clips_field(run.clips);
  o["provider"] = std::string(provider_id(run.provider));
  o["model"] = run.model;
  o["input_tokens"] = run.input_tokens;
  o["output_tokens"] = run.output_tokens;
  o["cost_usd"] = run.cost_usd && std::isfinite(*run.cost_usd) ? Json(*run.cost_usd) : Json(nullptr);
  o["cached"] = run.cached;
  return o;
}

std::string write_ai_run_cache(const AiRun& run) {
  Json o = write_ai_run(run);
  o["cached"] = false;
  auto text = json::dump_pretty(o);
  if (text) return *text;
  // Only invalid UTF-8 in a text fails; keep the answer with those bytes replaced.
  AiRun repaired = run;
  repaired.model = text::lossy_utf8(repaired.model);
  for (auto& c : repaired.clips)
    for (auto* s : {&c.id, &c.title, &c.hook, &c.reason}) *s = text::lossy_utf8(*s);
  o = write_ai_run(repaired);
  o["cached"] = false;
  return json::dump_pretty(o).value_or("{}");
}

json::Result<AiRun> read_ai_run(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& v = *parsed;
  AiRun run;
  if (v.is_object()) {
    for (std::size_t i = 0; i < 7; ++i) {
      auto found = json::find_field(v, kRunKeys[i]);
      if (!found) return std::unexpected(found.error());
      if (!*found) {
        if (i < 5) return std::unexpected(fmt::format("missing field `{}`", kRunKeys[i]));
        continue;
      }
      if (auto err = assign(run, i, **found); !err.empty()) return std::unexpected(err);
    }
    return run;
  }
  if (v.is_array()) {
    if (v.size() < 5 || v.size() > 7) return std::unexpected(fmt::format("invalid length {}, expected struct AiRun with 7 elements", v.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto err = assign(run, i, v[i]); !err.empty()) return std::unexpected(err);
    return run;
  }
  return std::unexpected(json::invalid_type(v, "struct AiRun"));
}

ClipSearchSettings ai_search_settings(const std::optional<std::string>& focus) {
  ClipSearchSettings s;
  if (focus && !unicode::trim_white_space(*focus).empty()) s.custom_prompt = *focus;
  s.min_seconds = 15.0;
  s.max_seconds = 60.0;
  s.ideal_seconds = 35.0;
  s.min_clips = 5;
  s.max_clips = 15;
  return s;
}

std::expected<ProviderConfig, std::string> provider_config_for_target(SecretStore& secrets, const AiTarget& target) {
  std::string key;
  const auto& d = provider_defaults(target.provider);
  if (d.key != KeyUse::none) {
    auto loaded = load_api_key(secrets, target.provider);
    if (!loaded) return std::unexpected(loaded.error());
    key = std::move(*loaded);
    if (d.needs_key() && key.empty())
      return std::unexpected(fmt::format("Add your {} API key in Settings first.", d.name));
  }
  return ProviderConfig{target.model, std::move(key), target.base_url, target.provider};
}

std::expected<Transcript, std::string> read_transcript_for_ai(const fs::path& project_dir) {
  auto t = load_transcript_file(project_dir / "transcript.json");
  if (!t) return std::unexpected(std::string(kNoTranscript));
  return std::move(*t);
}

std::string effective_model(const AiTarget& target) {
  std::string m(unicode::trim_white_space(target.model));
  if (m.empty()) m = std::string(provider_defaults(target.provider).default_model);
  return m;
}

fs::path ai_cache_key(const fs::path& project_dir, Provider provider, const std::string& model,
                      std::span<const Word> words, const ClipSearchSettings& settings) {
  auto prompt = build_clip_prompt(words, settings);
  std::string bytes("\x01\x00\x00\x00", 4);
  bytes += provider_id(provider);
  bytes.push_back('\0');
  bytes += model;
  bytes.push_back('\0');
  bytes += prompt.system_text;
  bytes += prompt.user_text;
  return project_dir / ("clips-ai-" + hex_prefix(sha256(bytes), 12) + ".json");
}

std::optional<Clip> place_clip(const RawClip& raw, std::span<const Word> words, std::span<const TranscriptLine> lines) {
  if (words.empty()) return std::nullopt;
  if (!std::isfinite(raw.start) || !std::isfinite(raw.end) || raw.start >= raw.end) return std::nullopt;
  const double v = words.back().end;
  double s = std::min(v, std::max(0.0, raw.start));
  double e = std::min(v, std::max(0.0, raw.end));
  double S = snap(s, lines, words, false);
  double E = snap(e, lines, words, true);
  if (E - S > kLongestSnapped) {
    std::optional<double> cut;
    for (const auto& l : lines)
      if (l.end > S && l.end <= S + kCutLength && (!cut || l.end > *cut)) cut = l.end;
    E = cut.value_or(S);
  }
  if (E - S < kShortest) return std::nullopt;

  Clip clip;
  std::string title(unicode::trim_white_space(raw.title));
  if (title.empty()) title = words_text(words, S, S + kTitleWindow);
  clip.title = std::string(text::cut_chars(text::lossy_utf8(title), kTitleChars));
  clip.hook = std::string(unicode::trim_white_space(raw.hook));
  if (clip.hook.empty()) clip.hook = words_text(words, S, S + kHookWindow);
  clip.reason = std::string(unicode::trim_white_space(raw.reason));
  // Halves away from zero; clamped as a double so the conversion is always defined.
  double score = std::round(raw.score);
  if (!(score >= 1)) score = 1;
  if (score > 99) score = 99;
  clip.score = static_cast<std::uint8_t>(score);
  clip.start = std::max(S - kLeadIn, 0.0);
  clip.end = std::min(E + kTail, v + kTail);
  return clip;
}

ClipList choose_clips(std::vector<Clip> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Clip& a, const Clip& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.start < b.start;
  });
  ClipList chosen;
  for (auto& c : candidates) {
    if (chosen.size() >= kClipLimit) break;
    bool overlaps = std::any_of(chosen.begin(), chosen.end(), [&](const Clip& k) {
      return k.end - kOverlapTolerance > c.start && c.end - kOverlapTolerance > k.start;
    });
    if (!overlaps) chosen.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i].id = fmt::format("clip-{:02}", i + 1);
  return chosen;
}

std::expected<AiRun, std::string> find_clips_job(const fs::path& project_dir, const AiTarget& target,
                                                 ProviderConfig config, const std::optional<std::string>& focus,
                                                 const ProviderEndpoints& endpoints) {
  auto transcript = read_transcript_for_ai(project_dir);
  if (!transcript) return std::unexpected(transcript.error());
  const auto& words = transcript->words;
  auto settings = ai_search_settings(focus);
  std::string model = effective_model(target);
  fs::path cache = ai_cache_key(project_dir, target.provider, model, words, settings);

  if (auto text = files::read_all(cache)) {
    if (auto run = read_ai_run(*text)) {
      run->cached = true;
      return std::move(*run);
    }
  }

  auto provider = make_provider(std::move(config), endpoints);
  if (!provider) return std::unexpected(provider_error_display(provider.error()));
  // No words, or words that all end before 0 s: there is no range to place clips in.
  if (words.empty() || !(words.back().end >= 0)) return std::unexpected(std::string(kNoUsableClips));

  auto prompt = build_clip_prompt(words, settings);
  auto answer = (*provider)->generate(prompt);
  if (!answer) return std::unexpected(provider_error_display(answer.error()));
  auto raw = read_raw_clips(answer->json);
  if (!raw) return std::unexpected(provider_error_display(ProviderError::Unexpected(raw.error())));

  auto lines = group_transcript_lines(words);
  std::vector<Clip> candidates;
  for (const auto& r : raw->clips)
    if (auto c = place_clip(r, words, lines)) candidates.push_back(std::move(*c));
  auto chosen = choose_clips(std::move(candidates));
  if (chosen.empty()) return std::unexpected(std::string(kNoUsableClips));

  AiRun run;
  run.clips = std::move(chosen);
  run.provider = target.provider;
  run.model = answer->model;
  run.input_tokens = answer->input_tokens;
  run.output_tokens = answer->output_tokens;
  run.cost_usd = estimate_cost_usd(model, answer->input_tokens, answer->output_tokens);
  run.cached = false;
  // The answer is paid for: a cache that cannot be written costs a later repeat, not this run.
  if (auto written = files::write_atomic(cache, write_ai_run_cache(run)); !written) {
    log::app()->warn("could not write AI answer cache error={}", written.error());
    std::error_code ec;
    fs::remove(fs::path(cache.native() + ".tmp"), ec);
  }
  return run;
}

std::expected<void, std::string> test_provider_job(ProviderConfig config, const ProviderEndpoints& endpoints) {
  auto provider = make_provider(std::move(config), endpoints);
  if (!provider) return std::unexpected(provider_error_display(provider.error()));
  auto checked = (*provider)->check();
  if (!checked) return std::unexpected(provider_error_display(checked.error()));
  return {};
}

}  // namespace kb
