/*
 * Checks how a provider's base address is chosen from environment variables, with the lookup
 * passed in as a function so the process's own environment need not change. A loopback override
 * replaces its provider's default, while other values leave it in place.
 */
#include "desktop/ai/endpoints.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/ai/llm_provider.hpp"

namespace {

TEST(ProviderEndpoints, LoopbackOverridesOnly) {
  std::map<std::string, std::string> env{
      {"KETTLEBRIM_ANTHROPIC_BASE_URL", "http://127.0.0.1:5001/v1/"},
      {"KETTLEBRIM_OPENAI_BASE_URL", "https://api.example.com/v1"},
      {"KETTLEBRIM_GEMINI_BASE_URL", "file:///tmp/x"},
      {"KETTLEBRIM_DEEPSEEK_BASE_URL", "http://localhost:5004"},
  };
  auto e = kb::provider_endpoints_from([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  // The trailing slash is dropped: ".../v1/" becomes ".../v1".
  EXPECT_EQ(e.base(kb::Provider::anthropic), "http://127.0.0.1:5001/v1");
  // An https address on another host and, below, a file: address are both ignored in favour of the
  // defaults.
  EXPECT_EQ(e.base(kb::Provider::openai), "https://api.openai.com/v1");
  EXPECT_EQ(e.base(kb::Provider::gemini), "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(e.base(kb::Provider::deepseek), "http://localhost:5004");
  EXPECT_EQ(e.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(e.request_timeout, std::chrono::seconds(600));
}

// One row's variable moves that row's base alone.
TEST(ProviderEndpoints, AnOverrideAppliesToItsProviderOnly) {
  // Built without any lookup, so it holds the defaults to compare with.
  const kb::ProviderEndpoints fixed;
  for (const auto& d : kb::kProviderDefaults) {
    // A row without a variable has nothing to override.
    if (!d.base_variable) continue;
    std::string variable = d.base_variable;
    auto e = kb::provider_endpoints_from(
        [&](const char* name) -> const char* { return name == variable ? "http://127.0.0.1:5009/fake/" : nullptr; });
    for (const auto& other : kb::kProviderDefaults)
      EXPECT_EQ(e.base(other.provider),
                other.provider == d.provider ? "http://127.0.0.1:5009/fake" : fixed.base(other.provider))
          << variable << " " << kb::provider_id(other.provider);
  }
}

}  // namespace
