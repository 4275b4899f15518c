#include "desktop/service/service.hpp"

#include <cstdlib>

#include "core/net/http.hpp"
#include "core/net/loopback_override.hpp"

#ifndef KB_SERVICE_URL
#error "KB_SERVICE_URL is set by desktop/service/deps.cmake"
#endif

namespace kb {

std::string service_base_url_from(const char* override_value) {
  // Only a test fake on this machine may stand in for the real service.
  if (auto base = net::loopback_override(kServiceUrlVariable, override_value)) return *base;
  return net::without_trailing_slash(KB_SERVICE_URL);
}

std::string service_base_url() { return service_base_url_from(std::getenv(kServiceUrlVariable)); }

}  // namespace kb
