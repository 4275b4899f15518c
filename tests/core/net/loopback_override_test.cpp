#include "core/net/loopback_override.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <optional>
#include <string>

#include "core/util/log.hpp"

namespace {

using kb::net::OverrideForm;

TEST(LoopbackOverride, AcceptedAndRefusedForms) {
  struct Case {
    const char* value;
    std::optional<std::string> base;    // as a base
    std::optional<std::string> origin;  // as an origin
  };
  const std::optional<std::string> refused;
  const Case cases[] = {
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://localhost:9//", "http://localhost:9", "http://localhost:9"},
      {"https://[::1]:8443", "https://[::1]:8443", "https://[::1]:8443"},
      {"HTTP://LOCALHOST:9", "HTTP://LOCALHOST:9", "HTTP://LOCALHOST:9"},
      {"http://127.8.9.10:5001/v1/", "http://127.8.9.10:5001/v1", refused},
      {"http://127.0.0.1:9/a/b", "http://127.0.0.1:9/a/b", refused},
      // Another host, a bare host name, another scheme or none.
      {"https://api.example.com/v1", refused, refused},
      {"http://localhost.example.com", refused, refused},
      {"file:///tmp/x", refused, refused},
      {"ftp://127.0.0.1/", refused, refused},
      {"127.0.0.1:9", refused, refused},
      {"http:/127.0.0.1:9", refused, refused},
      // Nothing rides along: no user-info, query or fragment.
      {"http://user:secret@127.0.0.1:9", refused, refused},
      {"http://evil.example@127.0.0.1", refused, refused},
      {"http://127.0.0.1@evil.example", refused, refused},
      {"http://127.0.0.1:9/v1?key=x", refused, refused},
      {"http://127.0.0.1:9?", refused, refused},
      {"http://127.0.0.1:9/v1#part", refused, refused},
      {"http://127.0.0.1:9/v 1", refused, refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kb::net::loopback_override("V", c.value), c.base) << c.value;
    EXPECT_EQ(kb::net::loopback_override("V", c.value, OverrideForm::origin), c.origin) << c.value;
  }
}

TEST(LoopbackOverride, UnsetIsSilentAndARefusalNamesOnlyTheVariable) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = kb::log::app();
  logger->sinks().push_back(sink);
  EXPECT_EQ(kb::net::loopback_override("KETTLEBRIM_X_URL", nullptr), std::nullopt);
  EXPECT_EQ(kb::net::loopback_override("KETTLEBRIM_X_URL", ""), std::nullopt);
  EXPECT_TRUE(sink->last_formatted().empty());
  EXPECT_EQ(kb::net::loopback_override("KETTLEBRIM_X_URL", "http://user:hunter2@127.0.0.1:9"), std::nullopt);
  EXPECT_EQ(kb::net::loopback_override("KETTLEBRIM_Y_ORIGIN", "http://127.0.0.1:9/p", OverrideForm::origin),
            std::nullopt);
  logger->sinks().pop_back();
  auto logged = sink->last_formatted();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("ignoring KETTLEBRIM_X_URL: only loopback addresses are accepted"), std::string::npos);
  EXPECT_EQ(logged[0].find("hunter2"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("ignoring KETTLEBRIM_Y_ORIGIN: only a loopback origin is accepted"), std::string::npos);
}

}  // namespace
