// What the cloud models cost: the built-in table, the one installed for this run, and the cost
// of a number of tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/provider.hpp"
#include "core/util/json.hpp"

namespace kb {

struct ModelPrice {
  Provider provider = Provider::anthropic;
  std::string model;
  std::string label;
  double input = 0;   // US dollars per 1,000,000 prompt tokens
  double output = 0;  // US dollars per 1,000,000 answer tokens
  std::optional<std::uint64_t> long_context_threshold;
  double long_input = 0;
  double long_output = 0;
  bool recommended = false;
};

// A row of the built-in table, kept in its provider's row of `kProviderDefaults`
// (core/ai/llm_provider.hpp); the fields are those of `ModelPrice`.
struct BuiltInPrice {
  std::string_view model;
  std::string_view label;
  double input = 0;
  double output = 0;
  std::optional<std::uint64_t> long_context_threshold;
  double long_input = 0;
  double long_output = 0;
  bool recommended = false;
};

struct PriceTable {
  std::string as_of;
  std::vector<ModelPrice> models;
};

inline constexpr std::string_view kBuiltInPricesAsOf = "2026-11-16";

// Every provider row's prices, in the order of the rows.
PriceTable built_in_price_table();

// A copy of the table in force: the installed one, else the built-in one.
PriceTable price_table();
// The first row of the table in force for this model id (exact match; the provider is not compared).
std::optional<ModelPrice> lookup_model_price(std::string_view model);
std::optional<double> estimate_cost_usd(std::string_view model, std::uint64_t input_tokens,
                                        std::uint64_t output_tokens);
// The cost by one row's prices; the long-context prices apply strictly above the threshold.
double cost_with_price(const ModelPrice& price, std::uint64_t input_tokens, std::uint64_t output_tokens);

// True when the table passed the checks and is now in force for the rest of the run.
bool install_price_table(PriceTable table);

// Strict: a key twice, a missing required key, a wrong type or trailing text fails the table.
json::Result<PriceTable> read_price_table(std::string_view text);
json::Result<ModelPrice> read_model_price(const json::Json& value);

json::Json write_model_price(const ModelPrice& price);

}  // namespace kb
