/*
 * Turns a failure into the sentence a user reads, and blanks a secret out of the text a failure
 * carries.
 */
#include "core/ai/provider_error.hpp"

#include <fmt/format.h>

namespace kb {

std::string provider_error_display(const ProviderError& e) {
  using K = ProviderError::Kind;
  switch (e.kind) {
    case K::Auth:
      return "The API key was rejected. Check it in Settings.";
    case K::Quota:
      return "Your account is out of credit or over its quota.";
    case K::RateLimited:
      return "Rate limited by the provider. Try again in a minute.";
    case K::Network:
      return fmt::format("Could not reach the provider: {}", e.text);
    case K::Unavailable:
      return fmt::format("The provider is unavailable right now ({}). Try again shortly.", e.status);
    case K::ModelNotFound:
      return fmt::format("Model not found: {}", e.text);
    case K::Refused:
      return "The model declined this request.";
    case K::Truncated:
      return "The response was cut off before it finished.";
    case K::Unexpected:
      return fmt::format("Unexpected response from the provider: {}", e.text);
    case K::Http:
      return fmt::format("Request failed (HTTP {}): {}", e.status, e.text);
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return {};
}

ProviderError redact_secret(ProviderError error, std::string_view secret) {
  // An empty string is found at every position, so the loop below would insert marks without end.
  if (secret.empty()) return error;
  std::string& t = error.text;
  // The mark is 3 bytes in UTF-8 and the search resumes behind it: with secret "abc", "key abc!"
  // matches at 4 and goes on from 7, the "!".
  for (auto at = t.find(secret); at != std::string::npos; at = t.find(secret, at + 3))
    t.replace(at, secret.size(), "…");
  return error;
}

}  // namespace kb
