// The one rule by which an environment variable may point a service at a test fake on this
// machine in place of the real one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kb::net {

// What an override stands for: a base that requests extend with a path ("/v1" allowed), or a
// bare origin (scheme, host and port) that replaces another address's origin.
enum class OverrideForm { base, origin };

// The address `value` (of `variable`) when it is an http(s) address on a loopback host with no
// user-info, query or fragment, and for an origin no path; the "/" characters at its end are
// trimmed. None when the value is unset or empty; any other value is refused with a warning
// that names the variable, never the value (it may carry a secret).
std::optional<std::string> loopback_override(std::string_view variable, const char* value,
                                             OverrideForm form = OverrideForm::base);

}  // namespace kb::net
