#include "core/net/loopback_override.hpp"

#include "core/net/http.hpp"
#include "core/util/log.hpp"

namespace kb::net {

namespace {

// Only a test fake on this machine may stand in, and nothing may ride along: user-info could
// carry a password, and a query or fragment would end up inside every address built on it.
bool acceptable(std::string_view text, OverrideForm form) {
  auto parts = parse_http_url(text);
  if (!parts || !is_loopback_host(parts->host)) return false;
  // Spelled out as scheme "://" authority: libcurl would also read "http:/host".
  std::size_t authority = parts->scheme.size() + 3;
  if (text.size() < authority || text.substr(parts->scheme.size(), 3) != "://") return false;
  if (text.find_first_of("@?#") != std::string_view::npos) return false;
  return form == OverrideForm::base || text.find('/', authority) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> loopback_override(std::string_view variable, const char* value, OverrideForm form) {
  if (!value || !*value) return std::nullopt;
  std::string text = without_trailing_slash(value);
  if (acceptable(text, form)) return text;
  if (form == OverrideForm::origin) log::app()->warn("ignoring {}: only a loopback origin is accepted", variable);
  else log::app()->warn("ignoring {}: only loopback addresses are accepted", variable);
  return std::nullopt;
}

}  // namespace kb::net
