/*
 * Runs the language-model clip search and the provider test, and converts targets and runs to and
 * from JSON. find_clips_job reads the transcript, answers from the project's cache file when it
 * can, and otherwise sends the prompt, places the returned clips on the transcript and stores the
 * run. The provider config, key included, is made beforehand by provider_config_for_target and
 * passed in. The model name, search settings and cache key each come from one helper, so that
 * other callers, such as the cost estimate, arrive at the same cache file.
 */
#include "desktop/ai/find_clips.hpp"

#include <cmath>

#include "core/ai/prices.hpp"
#include "core/clips/placement.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/sha256.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Null means the cost is unknown, which is how write_ai_run stores an unset or non-finite cost.
json::Result<std::optional<double>> read_cost(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f64"));
  return std::optional<double>(v.get<double>());
}

// The order is shared with the case numbers in assign and with the array form in read_ai_run,
// whose test for i < 5 makes the first five required. Moving or adding a key touches all of these.
constexpr const char* kRunKeys[] = {"clips",         "provider", "model", "input_tokens",
                                    "output_tokens", "cost_usd", "cached"};

std::string assign(AiRun& run, std::size_t i, const Json& v) {
  // Returns the error text, or an empty string for success, and changes the field only on success.
  auto put = [](auto& field, auto r) -> std::string {
    if (!r) return r.error();
    field = std::move(*r);
    return {};
  };
  switch (i) {
    case 0:
      return put(run.clips, clips_from_value(v));
    case 1:
      return put(run.provider, provider_from_value(v));
    case 2:
      return put(run.model, json::read<std::string>(v));
    case 3:
      return put(run.input_tokens, json::read<std::uint64_t>(v));
    case 4:
      return put(run.output_tokens, json::read<std::uint64_t>(v));
    case 5:
      return put(run.cost_usd, read_cost(v));
    default:
      return put(run.cached, json::read<bool>(v));
  }
}

}  // namespace

// In an object both required fields are looked up before either is decoded, so a missing model is
// reported ahead of a bad provider value. A missing base_url leaves the address unset; the array
// form must have an element for it.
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
    if (v.size() != 3)
      return std::unexpected(fmt::format("invalid length {}, expected struct AiTarget with 3 elements", v.size()));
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

// The stored flag is false because it describes the run that paid for the answer; find_clips_job
// sets it to true when it reads the file back.
std::string write_ai_run_cache(const AiRun& run) {
  Json o = write_ai_run(run);
  o["cached"] = false;
  auto text = json::dump_pretty(o);
  if (text) return *text;
  // Only invalid UTF-8 in a text fails; keep the answer with those bytes replaced.
  AiRun repaired = run;
  // The repair works on a copy, so the run handed back to the caller keeps its original bytes.
  repaired.model = text::lossy_utf8(repaired.model);
  for (auto& c : repaired.clips)
    for (auto* s : {&c.id, &c.title, &c.hook, &c.reason}) *s = text::lossy_utf8(*s);
  o = write_ai_run(repaired);
  o["cached"] = false;
  // If even this fails, "{}" is stored; read_ai_run rejects it for its missing clips, so the next
  // search asks the provider again.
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
        // A text without cost_usd or cached is still accepted: the cost stays unknown and the flag
        // false.
        if (i < 5) return std::unexpected(fmt::format("missing field `{}`", kRunKeys[i]));
        continue;
      }
      if (auto err = assign(run, i, **found); !err.empty()) return std::unexpected(err);
    }
    return run;
  }
  if (v.is_array()) {
    if (v.size() < 5 || v.size() > 7)
      return std::unexpected(fmt::format("invalid length {}, expected struct AiRun with 7 elements", v.size()));
    // Five elements end at output_tokens, so cost_usd and cached then keep their defaults.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto err = assign(run, i, v[i]); !err.empty()) return std::unexpected(err);
    return run;
  }
  return std::unexpected(json::invalid_type(v, "struct AiRun"));
}

ClipSearchSettings ai_search_settings(const std::optional<std::string>& focus) {
  ClipSearchSettings s;
  // Trimming only decides whether the focus counts; the text itself goes in with its outer white
  // space.
  if (focus && !unicode::trim_white_space(*focus).empty()) s.custom_prompt = *focus;
  return s;
}

std::expected<ProviderConfig, std::string> provider_config_for_target(SecretStore& secrets, const AiTarget& target) {
  std::string key;
  const auto& d = provider_defaults(target.provider);
  // Providers that take no key never touch the secret store, which may prompt the user.
  if (d.key != KeyUse::none) {
    auto loaded = load_api_key(secrets, target.provider);
    if (!loaded) return std::unexpected(loaded.error());
    key = std::move(*loaded);
    // An empty key stops only a provider that needs one. Where the key is optional, the config
    // goes on with an empty key.
    if (d.needs_key() && key.empty())
      return std::unexpected(fmt::format("Add your {} API key in Settings first.", d.name));
  }
  return ProviderConfig{target.model, std::move(key), target.base_url, target.provider};
}

namespace {

// The confined project folder `project_dir` ("<data>/projects/<id>"), reached from the data
// folder without following a link: a link at the project is never read or written through.
std::expected<files::Folder, std::string> open_project_folder(const fs::path& project_dir) {
  // "/d/projects/p1" opens "/d" and then "projects/p1" below it. The path must not end in a slash,
  // or its file name would be empty.
  auto data = files::Folder::open(project_dir.parent_path().parent_path());
  if (!data) return std::unexpected(data.error());
  return data->sub("projects/" + project_dir.filename().string());
}

}  // namespace

// A folder that cannot be opened and a transcript that cannot be loaded give the same message, so
// callers cannot tell them apart.
std::expected<Transcript, std::string> read_transcript_for_ai(const fs::path& project_dir) {
  auto project = open_project_folder(project_dir);
  auto t = project ? load_transcript_file(*project, "transcript.json") : std::nullopt;
  if (!t) return std::unexpected(std::string(kNoTranscript));
  return std::move(*t);
}

// " m1 " gives "m1", and a blank name gives the provider's default. Leaving the field blank and
// typing the default therefore lead to the same cache file.
std::string effective_model(const AiTarget& target) {
  std::string m(unicode::trim_white_space(target.model));
  if (m.empty()) m = std::string(provider_defaults(target.provider).default_model);
  return m;
}

// The prompt is rebuilt from the words and settings and hashed with the provider and model. A
// changed transcript or focus that alters the prompt text gets a new file name, so stale answers
// are not found and need no deleting.
fs::path ai_cache_key(const fs::path& project_dir, Provider provider, const std::string& model,
                      std::span<const Word> words, const ClipSearchSettings& settings) {
  auto prompt = build_clip_prompt(words, settings);
  // The explicit length is needed: without it the string would end at the first zero byte.
  std::string bytes("\x01\x00\x00\x00", 4);
  bytes += provider_id(provider);
  // The zero byte marks where the id ends, so "ab" with "c" and "a" with "bc" hash differently.
  bytes.push_back('\0');
  bytes += model;
  bytes.push_back('\0');
  bytes += prompt.system_text;
  bytes += prompt.user_text;
  return project_dir / ("clips-ai-" + hex_prefix(sha256(bytes), 12) + ".json");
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
  // The cache is one file of the project folder, reached from the data folder without following
  // a link: a link at the project or at the cache's name is neither read nor written through.
  auto project = open_project_folder(project_dir);
  const std::string cache_name = cache.filename().string();

  // An unopened project folder, a missing file and a text that read_ai_run rejects all count as a
  // miss and fall through to a new request.
  if (auto text = project ? project->read(cache_name) : std::expected<std::string, std::string>(std::unexpected(""))) {
    if (auto run = read_ai_run(*text)) {
      run->cached = true;
      return std::move(*run);
    }
  }

  // Made only after a cache miss, so a stored answer is returned even if this config could not
  // produce a provider.
  auto provider = make_provider(std::move(config), endpoints);
  if (!provider) return std::unexpected(provider_error_display(provider.error()));
  // No words, or words that all end before 0 s: there is no range to place clips in.
  if (words.empty() || !(words.back().end >= 0)) return std::unexpected(std::string(kNoUsableClips));

  auto prompt = build_clip_prompt(words, settings);
  auto answer = (*provider)->generate(prompt);
  if (!answer) return std::unexpected(provider_error_display(answer.error()));
  auto raw = read_raw_clips(answer->json);
  if (!raw) return std::unexpected(provider_error_display(ProviderError::Unexpected(raw.error())));

  auto chosen = place_answer(raw->clips, words, settings.max_clips);
  // Returned before the cache is written, so an answer without usable clips is not kept and a
  // repeat asks again.
  if (chosen.empty()) return std::unexpected(std::string(kNoUsableClips));

  AiRun run;
  run.clips = std::move(chosen);
  run.provider = target.provider;
  run.model = answer->model;
  run.input_tokens = answer->input_tokens;
  run.output_tokens = answer->output_tokens;
  // Priced by the requested model name, the one the estimate looks up too, while run.model keeps
  // the name the answer reported.
  run.cost_usd = estimate_cost_usd(model, answer->input_tokens, answer->output_tokens);
  run.cached = false;
  // The answer is paid for: a cache that cannot be written costs a later repeat, not this run.
  auto written = project ? project->write_atomic(cache_name, write_ai_run_cache(run))
                         : std::expected<void, std::string>(std::unexpected(project.error()));
  if (!written) log::app()->warn("could not write AI answer cache error={}", written.error());
  return run;
}

// Uses the same provider setup and error texts as a search, but needs no project and leaves the
// answer cache alone.
std::expected<void, std::string> test_provider_job(ProviderConfig config, const ProviderEndpoints& endpoints) {
  auto provider = make_provider(std::move(config), endpoints);
  if (!provider) return std::unexpected(provider_error_display(provider.error()));
  auto checked = (*provider)->check();
  if (!checked) return std::unexpected(provider_error_display(checked.error()));
  return {};
}

}  // namespace kb
