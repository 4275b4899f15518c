/*
 * Converts the AI settings to and from JSON and checks the focus text before it is saved. The
 * codec at the end reads an object or an array and hands each value to assign by its position in
 * keys, so both forms share the same checks. The length limit is applied only on saving: reading
 * accepts a longer text as it stands.
 */
#include "desktop/ai/ai_settings.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "desktop/foundation/data_dir.hpp"
#include "desktop/foundation/settings.hpp"

namespace kb {

namespace {

using json::Json;

// Bytes that start a character (the text came through the JSON reader: valid UTF-8).
std::size_t code_points(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so they are skipped: "é" is C3 A9 and counts
  // as one.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// One unknown provider id or one value that is not a string fails the whole map; assign then
// leaves the settings' map untouched.
json::Result<std::map<Provider, std::string>> read_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<Provider, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto p = provider_from_str(it.key());
    if (!p) return std::unexpected(p.error());
    if (!it.value().is_string()) return std::unexpected(json::invalid_type(it.value(), "a string"));
    out[*p] = it.value().get<std::string>();
  }
  return out;
}

Json write_map(const std::map<Provider, std::string>& m) {
  Json o = Json::object();
  for (const auto& [p, v] : m) o[std::string(provider_id(p))] = v;
  return o;
}

// Field i (declared order) from `v`; empty on success.
std::string assign(AiSettings& s, std::size_t i, const Json& v) {
  // The case numbers follow the order of the codec's keys, with custom_prompt (3) as the default
  // case. Reordering keys means reordering these cases.
  switch (i) {
    case 0: {
      auto r = json::read<std::optional<Provider>>(v);
      if (!r) return r.error();
      s.provider = *r;
      return {};
    }
    case 1:
    case 2: {
      auto r = read_map(v);
      if (!r) return r.error();
      (i == 1 ? s.models : s.base_urls) = std::move(*r);
      return {};
    }
    default: {
      auto r = json::read<std::string>(v);
      if (!r) return r.error();
      s.custom_prompt = std::move(*r);
      return {};
    }
  }
}

// 100000 as "100,000".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  // Working from the right keeps the positions still to come valid: 1234567 becomes "1234,567",
  // then "1,234,567". Stopping at 3 avoids a leading comma and an unsigned wrap below zero.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

std::expected<std::filesystem::path, std::string> ai_settings_path(const std::filesystem::path& data) {
  auto dir = ensure_data_dir(data);
  if (!dir) return dir;
  return *dir / "ai-settings.json";
}

AiSettings load_ai_settings(const std::expected<std::filesystem::path, std::string>& path) {
  return load_settings<AiSettings>(path, {"models", "base_urls"});
}

std::expected<void, std::string> save_ai_settings(const std::expected<std::filesystem::path, std::string>& path,
                                                  const AiSettings& settings) {
  // Checked before the writer is called, so a refused text leaves the saved file alone. A text of
  // exactly the limit passes.
  std::size_t characters = code_points(settings.custom_prompt);
  if (characters > kCustomPromptLimit)
    return std::unexpected(fmt::format("The focus text is too long ({} characters, at most {}).", grouped(characters),
                                       grouped(kCustomPromptLimit)));
  return save_settings(path, settings);
}

}  // namespace kb

kb::json::Result<kb::AiSettings> kb::json::Codec<kb::AiSettings>::read(const Json& v) {
  AiSettings s;
  if (v.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto found = find_field(v, keys[i]);
      if (!found) return std::unexpected(found.error());
      // An absent key keeps the default from AiSettings, while a present key with a bad value
      // fails the read.
      if (!*found) continue;
      if (auto err = assign(s, i, **found); !err.empty()) return std::unexpected(err);
    }
    return s;
  }
  if (v.is_array()) {
    // Here only the position tells which field a value belongs to, so no element may be left out.
    if (v.size() != 4)
      return std::unexpected(fmt::format("invalid length {}, expected struct AiSettings with 4 elements", v.size()));
    for (std::size_t i = 0; i < 4; ++i)
      if (auto err = assign(s, i, v[i]); !err.empty()) return std::unexpected(err);
    return s;
  }
  return std::unexpected(invalid_type(v, "struct AiSettings"));
}

kb::json::Json kb::json::Codec<kb::AiSettings>::write(const AiSettings& s) {
  Json o = Json::object();
  o["provider"] = s.provider ? Json(std::string(provider_id(*s.provider))) : Json(nullptr);
  o["models"] = write_map(s.models);
  o["base_urls"] = write_map(s.base_urls);
  o["custom_prompt"] = s.custom_prompt;
  return o;
}
