/*
 * Keeps the price table in force and works out costs from it. JSON text is read into a table,
 * which is checked and then put into a slot shared by the whole process. Until that happens the
 * built-in rows are used, and once filled the slot can be replaced but is not emptied again.
 * Lookups and estimates work on a copy of the table, so they hold no lock while they search.
 */
#include "core/ai/prices.hpp"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "core/ai/llm_provider.hpp"

namespace kb {

using json::Json;

namespace {

std::shared_mutex slot_mutex;
std::optional<PriceTable> installed;

// The order matters: `assign` switches on the index, the array form of a row uses it as position,
// and the first five keys are the required ones. A new key has to fit all three, and the count of
// 9 in `read_model_price`.
constexpr const char* kRowKeys[] = {"provider",   "model",       "label",
                                    "input",      "output",      "long_context_threshold",
                                    "long_input", "long_output", "recommended"};

// Field i of a row from `v`; empty on success.
std::string assign(ModelPrice& p, std::size_t i, const Json& v) {
  auto number = [&](double& out) -> std::string {
    if (!v.is_number()) return json::invalid_type(v, "f64");
    out = v.get<double>();
    return {};
  };
  auto text = [&](std::string& out) -> std::string {
    if (!v.is_string()) return json::invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
  };
  switch (i) {
    case 0: {
      auto r = provider_from_value(v);
      if (!r) return r.error();
      p.provider = *r;
      return {};
    }
    case 1:
      return text(p.model);
    case 2:
      return text(p.label);
    case 3:
      return number(p.input);
    case 4:
      return number(p.output);
    case 5: {
      auto r = json::read<std::optional<std::uint64_t>>(v);
      if (!r) return r.error();
      p.long_context_threshold = *r;
      return {};
    }
    case 6:
      return number(p.long_input);
    case 7:
      return number(p.long_output);
    // Index 8, `recommended`; the callers keep the index below 9.
    default: {
      if (!v.is_boolean()) return json::invalid_type(v, "a boolean");
      p.recommended = v.get<bool>();
      return {};
    }
  }
}

// Zero is accepted and 10000 is not. NaN and infinity fail the first test.
bool price_ok(double p) { return std::isfinite(p) && p >= 0 && p < 10000; }

}  // namespace

PriceTable built_in_price_table() {
  PriceTable table{std::string(kBuiltInPricesAsOf), {}};
  for (const auto& d : kProviderDefaults)
    for (const auto& p : d.prices)
      table.models.push_back({d.provider, std::string(p.model), std::string(p.label), p.input, p.output,
                              p.long_context_threshold, p.long_input, p.long_output, p.recommended});
  return table;
}

PriceTable price_table() {
  {
    // Readers share the lock, and the copy is finished before it is released, so an install can't
    // change the table halfway through.
    std::shared_lock lock(slot_mutex);
    if (installed) return *installed;
  }
  return built_in_price_table();
}

std::optional<ModelPrice> lookup_model_price(std::string_view model) {
  auto table = price_table();
  // `table` is this call's own copy, so moving the row out leaves the installed table as it was.
  for (auto& p : table.models)
    if (p.model == model) return std::move(p);
  return std::nullopt;
}

double cost_with_price(const ModelPrice& p, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  // The prompt tokens alone decide, but the long prices then apply to all tokens of the request,
  // those below the threshold and the answer's included.
  bool long_context = p.long_context_threshold && input_tokens > *p.long_context_threshold;
  double in = long_context ? p.long_input : p.input;
  double out = long_context ? p.long_output : p.output;
  // Prices are per million tokens: 10,000 prompt tokens at 3 dollars and 2,000 answer tokens at 15
  // dollars give (30,000 + 30,000) / 1,000,000 = 0.06 dollars.
  return (static_cast<double>(input_tokens) * in + static_cast<double>(output_tokens) * out) / 1'000'000.0;
}

std::optional<double> estimate_cost_usd(std::string_view model, std::uint64_t input_tokens,
                                        std::uint64_t output_tokens) {
  auto p = lookup_model_price(model);
  if (!p) return std::nullopt;
  return cost_with_price(*p, input_tokens, output_tokens);
}

bool install_price_table(PriceTable table) {
  const std::string& d = table.as_of;
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  // In the year-month-day form the order of the text is the order of the dates. A table older than
  // the built-in one is refused, one of the same day is taken.
  if (d < kBuiltInPricesAsOf) return false;
  if (table.models.empty()) return false;
  for (const auto& p : table.models)
    if (p.model.empty() || !price_ok(p.input) || !price_ok(p.output)) return false;
  // A row without a threshold may have come without long prices, which then stand at 0; it gets
  // its ordinary prices there.
  for (auto& p : table.models) {
    if (!p.long_context_threshold) {
      p.long_input = p.input;
      p.long_output = p.output;
    }
  }
  // Declared outside the locked block, so the former table is freed only after the lock is
  // released and readers wait for no more than two moves.
  std::optional<PriceTable> old;
  {
    std::unique_lock lock(slot_mutex);
    old = std::move(installed);
    installed = std::move(table);
  }
  return true;
}

// Takes a row as an object with named keys or as an array in the order of `kRowKeys`.
json::Result<ModelPrice> read_model_price(const Json& v) {
  ModelPrice p;
  if (v.is_object()) {
    for (std::size_t i = 0; i < 9; ++i) {
      auto found = json::find_field(v, kRowKeys[i]);
      if (!found) return std::unexpected(found.error());
      if (!*found) {
        // A missing key after the fifth keeps the default of `ModelPrice`: no threshold, 0 or
        // false.
        if (i < 5) return std::unexpected(fmt::format("missing field `{}`", kRowKeys[i]));
        continue;
      }
      if (auto err = assign(p, i, **found); !err.empty()) return std::unexpected(err);
    }
    return p;
  }
  if (v.is_array()) {
    if (v.size() < 5)
      return std::unexpected(fmt::format("invalid length {}, expected struct ModelPrice with 9 elements", v.size()));
    if (v.size() > 9)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    // An array may stop early: six elements fill the fields from the provider to the threshold,
    // and the rest keep their defaults.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto err = assign(p, i, v[i]); !err.empty()) return std::unexpected(err);
    return p;
  }
  return std::unexpected(json::invalid_type(v, "struct ModelPrice"));
}

json::Result<PriceTable> read_price_table(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& v = *parsed;
  const Json* as_of = nullptr;
  const Json* models = nullptr;
  if (v.is_object()) {
    auto a = json::find_field(v, "as_of");
    if (!a) return std::unexpected(a.error());
    if (!*a) return std::unexpected(std::string("missing field `as_of`"));
    auto m = json::find_field(v, "models");
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(std::string("missing field `models`"));
    as_of = *a;
    models = *m;
  } else if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct PriceTable with 2 elements", v.size()));
    as_of = &v[0];
    models = &v[1];
  } else {
    return std::unexpected(json::invalid_type(v, "struct PriceTable"));
  }
  if (!as_of->is_string()) return std::unexpected(json::invalid_type(*as_of, "a string"));
  if (!models->is_array()) return std::unexpected(json::invalid_type(*models, "a sequence"));
  PriceTable table;
  table.as_of = as_of->get<std::string>();
  // One bad row fails the whole table, so a table is never read in part.
  for (const auto& item : *models) {
    auto p = read_model_price(item);
    if (!p) return std::unexpected(p.error());
    table.models.push_back(std::move(*p));
  }
  return table;
}

Json write_model_price(const ModelPrice& p) {
  Json o = Json::object();
  o["provider"] = std::string(provider_id(p.provider));
  o["model"] = p.model;
  o["label"] = p.label;
  o["input"] = p.input;
  o["output"] = p.output;
  // Written as null when there is none, so each row carries all nine keys.
  o["long_context_threshold"] = p.long_context_threshold ? Json(*p.long_context_threshold) : Json(nullptr);
  o["long_input"] = p.long_input;
  o["long_output"] = p.long_output;
  o["recommended"] = p.recommended;
  return o;
}

}  // namespace kb
