// Where the cloud language-model (and cloud transcription) requests go: the public services, or
// for tests a loopback fake named in the environment.
#pragma once

#include <functional>
#include <string>

#include "core/ai/provider_http.hpp"

namespace kb {

inline constexpr const char* kAnthropicBaseVariable = "KETTLEBRIM_ANTHROPIC_BASE_URL";
inline constexpr const char* kOpenAiBaseVariable = "KETTLEBRIM_OPENAI_BASE_URL";
inline constexpr const char* kGeminiBaseVariable = "KETTLEBRIM_GEMINI_BASE_URL";
inline constexpr const char* kDeepSeekBaseVariable = "KETTLEBRIM_DEEPSEEK_BASE_URL";

// `lookup` gives a variable's value or null. An override is taken as `net::loopback_override`
// allows a base; anything else is warned about and ignored.
ProviderEndpoints provider_endpoints_from(const std::function<const char*(const char*)>& lookup);

// From the process environment.
ProviderEndpoints provider_endpoints();

}  // namespace kb
