#include "desktop/service/service.hpp"

#include <cstdlib>

#include "core/net/http.hpp"
#include "core/util/log.hpp"

#ifndef KB_SERVICE_URL
#error "KB_SERVICE_URL is set by desktop/service/deps.cmake"
#endif

namespace kb {

std::string service_base_url_from(const char* override_value) {
  if (override_value && *override_value) {
    auto parts = net::parse_http_url(override_value);
    // Only a test fake on this machine may stand in for the real service.
    if (parts && net::is_loopback_host(parts->host)) return net::without_trailing_slash(override_value);
    log::app()->warn("ignoring {}: only loopback addresses are accepted", kServiceUrlVariable);
  }
  return net::without_trailing_slash(KB_SERVICE_URL);
}

std::string service_base_url() { return service_base_url_from(std::getenv(kServiceUrlVariable)); }

}  // namespace kb
