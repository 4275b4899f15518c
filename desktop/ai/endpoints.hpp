// Where the cloud language-model (and cloud transcription) requests go: the public services, or
// for tests a loopback fake named in the environment.
#pragma once

#include <functional>
#include <string>

#include "core/ai/provider_http.hpp"

namespace kb {

// `lookup` gives a variable's value or null. Each provider row with a fixed endpoint names its
// variable (`base_variable`); an override is taken as `net::loopback_override` allows a base,
// anything else is warned about and ignored.
ProviderEndpoints provider_endpoints_from(const std::function<const char*(const char*)>& lookup);

// From the process environment.
ProviderEndpoints provider_endpoints();

}  // namespace kb
