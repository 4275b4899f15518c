// The base address of the maker's service: the build's setting, or for tests a loopback address
// from KETTLEBRIM_SERVICE_URL.
#pragma once

#include <string>
#include <string_view>

namespace kb {

inline constexpr const char* kServiceUrlVariable = "KETTLEBRIM_SERVICE_URL";

// Without a trailing slash.
std::string service_base_url();

// The override value when it is an http(s) address on a loopback host; else the built-in one.
std::string service_base_url_from(const char* override_value);

}  // namespace kb
