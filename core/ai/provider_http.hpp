// What every provider request shares: the client settings, the request helpers, the one road
// from a transport or HTTP failure to a `ProviderError`, and the rules for reading answers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/provider.hpp"
#include "core/ai/provider_error.hpp"
#include "core/net/http.hpp"
#include "core/util/json.hpp"

namespace kb {

// The largest answer body read from a provider or the transcription service: far above any
// real answer, and small enough that a runaway server cannot exhaust the memory.
inline constexpr std::size_t kProviderAnswerLimit = std::size_t{32} << 20;

// The `fixed_endpoint` of every row of `kProviderDefaults` (core/ai/llm_provider.hpp), in
// enumeration order.
std::array<std::string, kProviderCount> fixed_endpoints();

// Where the cloud providers live and how long a request may take. Filled by the application
// (tests point the bases at loopback fakes and shorten the limits); never from user settings.
struct ProviderEndpoints {
  // Indexed by provider: each row's fixed endpoint, empty for the servers the user names.
  std::array<std::string, kProviderCount> bases = fixed_endpoints();
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds request_timeout{600'000};

  std::string& base(Provider p) { return bases[static_cast<std::size_t>(p)]; }
  const std::string& base(Provider p) const { return bases[static_cast<std::size_t>(p)]; }
};

// A new blocking client for one attempt. Redirects are followed only to the same origin, so a
// key in the headers reaches no other host and never leaves https.
std::shared_ptr<net::HttpClient> http_client(const ProviderEndpoints& endpoints);

// A request under construction that remembers which header values are secrets.
struct ProviderRequest {
  net::RequestBuilder http;
  std::vector<std::string> secrets;
  bool has_content_type = false;
};

ProviderRequest new_request(std::shared_ptr<net::HttpClient> client, std::string_view method, std::string_view url);
// "Authorization: Bearer {token}", kept out of every text shown or logged.
ProviderRequest with_bearer(ProviderRequest request, std::string_view token);
ProviderRequest with_header(ProviderRequest request, std::string name, std::string value);
// A header that carries a key (x-api-key, x-goog-api-key): treated like the bearer token.
ProviderRequest with_key_header(ProviderRequest request, std::string name, std::string_view key);
// The value written compactly with keys in ascending order; content-type application/json
// unless one was set.
ProviderRequest with_json_body(ProviderRequest request, const json::Json& value);

std::expected<json::Json, ProviderError> send_json_request(const ProviderRequest& request);

// A provider's answer read as JSON: a 2xx body parsed, any other status through
// `map_provider_error` (a body that broke off after the head counts as empty). A body past
// `kProviderAnswerLimit` is refused whatever its status. A request that got no head is the
// caller's to describe (`describe_network`).
std::expected<json::Json, ProviderError> json_answer(std::expected<net::HttpResponse, net::HttpError> response,
                                                     ProviderError (*describe_network)(const net::HttpError&));

ProviderError map_provider_error(std::uint16_t status, std::string_view body);

// The first n Unicode scalar values (invalid UTF-8 replaced first).
std::string truncate_chars(std::string_view text, std::size_t n);

// The lenient answer parser: the trimmed text, else the span from the first '{' to the last '}'.
std::expected<json::Json, ProviderError> parse_json_text(std::string_view text);
// The whole text as one JSON document (white space around it allowed).
std::expected<json::Json, ProviderError> parse_json_strict(std::string_view text);

// ---- reading answers ---------------------------------------------------------------------------

// The member at the end of a path of object keys; none when missing or a non-object is met.
const json::Json* member(const json::Json& value, std::initializer_list<std::string_view> path);
// The member as text, when it is a JSON string.
std::optional<std::string> text_member(const json::Json& value, std::initializer_list<std::string_view> path);
// A token count: a JSON integer from 0 up; anything else counts as 0.
std::uint64_t token_count(const json::Json& value, std::initializer_list<std::string_view> path);
// Counts added up, held at the largest count rather than wrapping round to a small one.
std::uint64_t token_sum(std::initializer_list<std::uint64_t> counts);

}  // namespace kb
