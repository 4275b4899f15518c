/*
 * Covers the size check on an incoming message and the return of memory after a large one. The
 * first test works on byte counts alone; the second parses a real message and compares resident
 * memory before, during and after. Its figures come from /proc, so it needs Linux.
 */
#include "desktop/message_size.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/util/json.hpp"

namespace {

TEST(MessageSize, RefusedOnlyAboveTheLimitWithTheSizeRoundedUp) {
  constexpr std::size_t MB = std::size_t{1} << 20;
  const struct {
    std::size_t bytes;
    std::optional<std::string> refusal;
  } cases[] = {
      {0, std::nullopt},
      {kb::kMessageLimit - 1, std::nullopt},
      {kb::kMessageLimit, std::nullopt},
      {kb::kMessageLimit + 1, "The request is too large (65 MB; the limit is 64 MB)."},
      {65 * MB, "The request is too large (65 MB; the limit is 64 MB)."},
      // The save_clips message of a million clips.
      {89'700'000, "The request is too large (86 MB; the limit is 64 MB)."},
      {std::size_t{5} << 30, "The request is too large (5120 MB; the limit is 64 MB)."},
  };
  EXPECT_EQ(kb::kMessageLimit, 64 * MB);
  // Sizes round up to whole MB: 89,700,000 / 1,048,576 is about 85.5 and reads 86, and one byte
  // over the limit already reads 65.
  for (const auto& c : cases) EXPECT_EQ(kb::refuse_large_message(c.bytes), c.refusal) << c.bytes;
}

// The second field of statm counts resident pages; the factor assumes pages of 4 KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4;
}

// The main thread parses what the page sends; one allocation made while the parse is alive pins
// the heap's top, and free() alone then keeps the parse's pages.
TEST(MessageSize, ALargeMessagesMemoryGoesBackOnceItIsFreed) {
  std::string text = "{\"clips\":[";
  for (int i = 0; i < 200'000; ++i) {
    if (i) text += ',';
    text += R"({"id":"clip-)" + std::to_string(i) +
            R"(","start":1.5,"end":3.25,"title":"t","hook":"h","score":80,"reason":""})";
  }
  text += "]}";
  // Taken after the text is built, so the difference covers the parse alone.
  long before = resident_kib();
  std::unique_ptr<int> pin;
  long parsed_kib = 0;
  {
    auto parsed = kb::json::parse(text);
    ASSERT_TRUE(parsed);
    pin = std::make_unique<int>(1);
    parsed_kib = resident_kib() - before;
  }
  ASSERT_GT(parsed_kib, 100'000);
  kb::release_after_message(text.size());
  EXPECT_LT(resident_kib() - before, parsed_kib / 4);
}

}  // namespace
