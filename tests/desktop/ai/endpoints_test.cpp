#include "desktop/ai/endpoints.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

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
  EXPECT_EQ(e.anthropic, "http://127.0.0.1:5001/v1");
  EXPECT_EQ(e.openai, "https://api.openai.com/v1");
  EXPECT_EQ(e.gemini, "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(e.deepseek, "http://localhost:5004");
  EXPECT_EQ(e.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(e.request_timeout, std::chrono::seconds(600));
}

}  // namespace
