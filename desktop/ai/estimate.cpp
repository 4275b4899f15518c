/*
 * Predicts the size and price of a clip search without sending it. The transcript, settings, model
 * name and prompt come from the same helpers find_clips_job uses, so the input count and the cache
 * lookup match what a real run would do. The price is then a low and a high figure for two assumed
 * output lengths.
 */
#include "desktop/ai/estimate.hpp"

#include <cmath>

#include "core/ai/llm_provider.hpp"
#include "core/ai/prices.hpp"

namespace kb {

namespace fs = std::filesystem;
using json::Json;

namespace {

std::uint64_t scalar_count(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// JSON has no infinity or NaN, so those become null just like a missing price.
Json optional_number(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

}  // namespace

std::uint64_t estimated_tokens(std::uint64_t characters) {
  // 100 characters give 27.8, rounded up to 28 tokens.
  double t = std::ceil(static_cast<double>(characters) / 3.6);
  if (!(t > 0)) return 0;
  // Casting a double of 2^64 or more to the integer type is undefined, so it saturates first.
  if (t >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(t);
}

std::expected<AiEstimate, std::string> estimate_ai(const fs::path& project_dir, const AiTarget& target,
                                                   const std::optional<std::string>& focus) {
  auto transcript = read_transcript_for_ai(project_dir);
  if (!transcript) return std::unexpected(transcript.error());
  AiEstimate e;
  e.provider = target.provider;
  e.model = effective_model(target);
  auto settings = ai_search_settings(focus);
  std::error_code ec;
  // Only the file's presence is tested, not its content. With the error code a failed lookup means
  // not cached instead of throwing.
  e.cached = fs::is_regular_file(ai_cache_key(project_dir, target.provider, e.model, transcript->words, settings), ec);

  auto prompt = build_clip_prompt(transcript->words, settings);
  std::string schema = json::dump_compact(prompt.answer_schema, json::KeyOrder::sorted).value_or("");
  e.input_tokens =
      estimated_tokens(scalar_count(prompt.system_text) + scalar_count(prompt.user_text) + scalar_count(schema));

  auto table = price_table();
  e.prices_as_of = table.as_of;
  // A provider that takes no key has no account to bill.
  if (provider_defaults(target.provider).key == KeyUse::none) {
    e.free = true;
    e.usd_low = 0.0;
    e.usd_high = 0.0;
  } else {
    // A model without a row leaves both prices unset, written as null: unknown, which differs from
    // free.
    for (const auto& row : table.models) {
      if (row.model != e.model) continue;
      e.usd_low = cost_with_price(row, e.input_tokens, e.output_tokens_low);
      e.usd_high = cost_with_price(row, e.input_tokens, e.output_tokens_high);
      break;
    }
  }
  return e;
}

Json write_ai_estimate(const AiEstimate& e) {
  Json o = Json::object();
  o["provider"] = std::string(provider_id(e.provider));
  o["model"] = e.model;
  o["input_tokens"] = e.input_tokens;
  o["output_tokens_low"] = e.output_tokens_low;
  o["output_tokens_high"] = e.output_tokens_high;
  o["usd_low"] = optional_number(e.usd_low);
  o["usd_high"] = optional_number(e.usd_high);
  o["free"] = e.free;
  o["prices_as_of"] = e.prices_as_of;
  o["cached"] = e.cached;
  return o;
}

}  // namespace kb
