/*
 * Builds provider requests, sends them and reduces what comes back to JSON or a `ProviderError`. A
 * request is passed by value through the `with_` helpers, gathering headers, secrets and a body,
 * until `send_json_request` sends it. `json_answer` then sorts the outcome by transport error,
 * redirect, status and body, leaving failed statuses to `map_provider_error`. The remaining
 * functions read JSON out of model text and pick members out of parsed answers without failing on
 * an unexpected shape.
 */
#include "core/ai/provider_http.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

using json::Json;

std::shared_ptr<net::HttpClient> http_client(const ProviderEndpoints& endpoints) {
  net::ClientOptions options;
  options.timeout = endpoints.request_timeout;
  options.connect_timeout = endpoints.connect_timeout;
  options.user_agent = std::string(net::user_agent());
  options.redirects = net::RedirectPolicy::same_origin;
  return net::make_client(std::move(options));
}

// The body limit set here is what lets a too large answer surface as the `too_large` error that
// `json_answer` handles.
ProviderRequest new_request(std::shared_ptr<net::HttpClient> client, std::string_view method, std::string_view url) {
  auto http = net::http_request(std::move(client), method, url);
  http.body_limit(kProviderAnswerLimit);
  return ProviderRequest{std::move(http), {}, false};
}

// The token is also kept in `secrets`, which `send_json_request` uses to blank it out of error
// texts. An empty token still sends the header but leaves nothing to blank.
ProviderRequest with_bearer(ProviderRequest request, std::string_view token) {
  request.http.header("Authorization", "Bearer " + std::string(token));
  if (!token.empty()) request.secrets.emplace_back(token);
  return request;
}

ProviderRequest with_header(ProviderRequest request, std::string name, std::string value) {
  std::string lower = name;
  // Header names ignore case, so "Content-Type" must raise the flag as well; the name itself is
  // sent as given.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower == "content-type") request.has_content_type = true;
  request.http.header(std::move(name), std::move(value));
  return request;
}

ProviderRequest with_key_header(ProviderRequest request, std::string name, std::string_view key) {
  request.http.header(std::move(name), std::string(key));
  if (!key.empty()) request.secrets.emplace_back(key);
  return request;
}

// Sorted keys make equal values give equal bytes. A caller's own content type has to be set
// through `with_header` before this call, since only that helper raises the flag tested here.
ProviderRequest with_json_body(ProviderRequest request, const Json& value) {
  auto text = json::dump_compact(value, json::KeyOrder::sorted);
  // Only strings that are not UTF-8 fail; send what can be sent.
  request.http.body(text ? std::move(*text) : std::string());
  if (!request.has_content_type) request = with_header(std::move(request), "content-type", "application/json");
  return request;
}

namespace {

ProviderError network_error(const net::HttpError& e) {
  using K = net::HttpError::Kind;
  if (e.kind == K::timeout) return ProviderError::Network("the request timed out");
  if (e.kind == K::connect) return ProviderError::Network("connection failed");
  return ProviderError::Network(e.description);
}

}  // namespace

// Redaction happens here because only the request knows its secrets; `json_answer` and
// `map_provider_error` may quote a server's body that repeats them.
std::expected<Json, ProviderError> send_json_request(const ProviderRequest& request) {
  auto result = json_answer(request.http.send(), network_error);
  if (!result) {
    ProviderError e = std::move(result.error());
    for (const auto& s : request.secrets) e = redact_secret(std::move(e), s);
    return std::unexpected(std::move(e));
  }
  return result;
}

std::expected<Json, ProviderError> json_answer(std::expected<net::HttpResponse, net::HttpError> response,
                                               ProviderError (*describe_network)(const net::HttpError&)) {
  long status = 0;
  std::string body;
  // Tested before any status is looked at, so an oversized body is reported as such even under an
  // error status. The limit of 32 << 20 bytes reads as "32 MiB" after the shift back.
  if (!response && response.error().kind == net::HttpError::Kind::too_large)
    return std::unexpected(
        ProviderError::Unexpected(fmt::format("the answer is larger than {} MiB", kProviderAnswerLimit >> 20)));
  if (response) {
    status = response->status;
    body = std::move(response->body);
  } else if (response.error().status) {
    // The head arrived: what failed was reading the body.
    status = *response.error().status;
  } else {
    return std::unexpected(describe_network(response.error()));
  }
  // Needs a full response, since the target is in its headers. A 3xx without a Location falls
  // through to the status mapping below.
  if (response && status >= 300 && status <= 399) {
    // The client follows redirects only within the first address's origin, so the key never
    // reaches another host; say so rather than pass on the redirect's usually empty body.
    if (const std::string* location = response->header("location")) {
      auto to = net::parse_http_url(*location);
      std::string where = to ? fmt::format(" at {}", to->host) : std::string();
      return std::unexpected(ProviderError::Http(
          static_cast<std::uint16_t>(status),
          fmt::format("the server redirected to another address{}, which was not followed", where)));
    }
  }
  // The clamp keeps the narrowing from wrapping: 65537 would become 1, but is passed on as 65535
  // and so still counts as a server-side status.
  if (status < 200 || status > 299)
    return std::unexpected(map_provider_error(static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)), body));
  // The reader's message would quote the bad bytes, and a text that is not UTF-8 shows as nothing.
  if (!text::valid_utf8(body)) return std::unexpected(ProviderError::Unexpected("the answer is not valid UTF-8 text"));
  // A body that broke off under a 2xx status arrives here empty and fails as invalid JSON, so it
  // is never taken for an answer.
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(ProviderError::Unexpected(parsed.error()));
  return std::move(*parsed);
}

// The first match wins, so the order of the tests is the rule. Words in the body come before the
// status where they say more: a 403 that mentions billing is Quota, not Auth.
ProviderError map_provider_error(std::uint16_t status, std::string_view body) {
  std::string lower(body);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };

  // Prefers the string at error.message, then `error` itself when it is a string; other shapes,
  // and bodies that are not JSON, give the first 300 characters of the raw body.
  auto detail = [&]() -> std::string {
    auto parsed = json::parse(body);
    if (parsed) {
      const Json* error = member(*parsed, {"error"});
      if (error) {
        if (const Json* message = member(*error, {"message"}))
          return message->is_string() ? message->get<std::string>() : truncate_chars(body, 300);
        if (error->is_string()) return error->get<std::string>();
      }
    }
    return truncate_chars(body, 300);
  };

  if (has("insufficient_quota") || has("credit balance") || has("billing")) return ProviderError::Quota();
  if (status == 402 || has("insufficient balance")) return ProviderError::Quota();
  if (status == 401 || status == 403) return ProviderError::Auth();
  // Has to precede the plain 429 test below: with "quota" in the body the account is exhausted,
  // without it waiting is enough.
  if (status == 429 && has("quota")) return ProviderError::Quota();
  // Catches a rejected key under another status: a 400 holding "api_key_invalid" would otherwise
  // end as a plain Http error.
  if (has("api_key_invalid") || has("invalid x-api-key")) return ProviderError::Auth();
  if (status == 404 || has("model_not_found") || has("not_found_error")) return ProviderError::ModelNotFound(detail());
  if (status == 429) return ProviderError::RateLimited();
  if (status >= 500) return ProviderError::Unavailable(status);
  return ProviderError::Http(status, detail());
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::string valid = text::lossy_utf8(text);
  return std::string(text::cut_chars(valid, n));
}

// Models may wrap the object in prose: `Sure: {"clips":[]} Done` fails as a whole, then parses as
// `{"clips":[]}`. Braces in the prose widen the span and can make it invalid. `trimmed` points
// into `valid`, which must stay alive throughout.
std::expected<Json, ProviderError> parse_json_text(std::string_view text) {
  std::string valid = text::lossy_utf8(text);
  std::string_view trimmed = unicode::trim_white_space(valid);
  if (auto whole = json::parse(trimmed)) return std::move(*whole);
  auto open = trimmed.find('{');
  auto close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::unexpected(ProviderError::Unexpected("no JSON object in the response"));
  auto span = json::parse(trimmed.substr(open, close - open + 1));
  if (!span) return std::unexpected(ProviderError::Unexpected("invalid JSON: " + span.error()));
  return std::move(*span);
}

std::expected<Json, ProviderError> parse_json_strict(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(ProviderError::Unexpected(parsed.error()));
  return std::move(*parsed);
}

// The result points into `value` and lives no longer than it. A member that is present but null is
// found, not missing; an empty path gives `value` itself.
const Json* member(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> text_member(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* m = member(value, path);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::uint64_t token_count(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* m = member(value, path);
  if (!m) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // An integer may be stored as signed, so its sign is checked before the cast; -1 would otherwise
  // become the largest count.
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return 0;
}

std::uint64_t token_sum(std::initializer_list<std::uint64_t> counts) {
  std::uint64_t total = 0;
  for (auto n : counts)
    if (__builtin_add_overflow(total, n, &total)) return std::numeric_limits<std::uint64_t>::max();
  return total;
}

}  // namespace kb
