// The failure of any provider operation (and of cloud transcription), with the one text shown
// to the user for each kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kb {

struct ProviderError {
  enum class Kind {
    Auth,
    Quota,
    RateLimited,
    Network,
    Unavailable,
    ModelNotFound,
    Refused,
    Truncated,
    Unexpected,
    Http
  };
  Kind kind = Kind::Unexpected;
  // Network, ModelNotFound and Unexpected carry a text; Http carries its message here.
  std::string text;
  // Unavailable and Http carry the status.
  std::uint16_t status = 0;

  static ProviderError Auth() { return {Kind::Auth, {}, 0}; }
  static ProviderError Quota() { return {Kind::Quota, {}, 0}; }
  static ProviderError RateLimited() { return {Kind::RateLimited, {}, 0}; }
  static ProviderError Network(std::string text) { return {Kind::Network, std::move(text), 0}; }
  static ProviderError Unavailable(std::uint16_t status) { return {Kind::Unavailable, {}, status}; }
  static ProviderError ModelNotFound(std::string text) { return {Kind::ModelNotFound, std::move(text), 0}; }
  static ProviderError Refused() { return {Kind::Refused, {}, 0}; }
  static ProviderError Truncated() { return {Kind::Truncated, {}, 0}; }
  static ProviderError Unexpected(std::string text) { return {Kind::Unexpected, std::move(text), 0}; }
  static ProviderError Http(std::uint16_t status, std::string message) {
    return {Kind::Http, std::move(message), status};
  }

  bool operator==(const ProviderError&) const = default;
};

std::string provider_error_display(const ProviderError& error);

// Every occurrence of `secret` in the carried text becomes "…" (a server may echo the key back).
ProviderError redact_secret(ProviderError error, std::string_view secret);

}  // namespace kb
