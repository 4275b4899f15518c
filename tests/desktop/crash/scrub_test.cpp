#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "desktop/crash/scrub.hpp"

namespace {

using kb::crash::scrub_report_text;

TEST(Scrub, WorkedExamples) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::string hex32(32, 'a'), hex31(31, 'b');
  const std::string blob40 = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4";
  const Case cases[] = {
      {"nothing to see here: 42 items, done.", "nothing to see here: 42 items, done."},
      {"key sk-ant-api03_abcDEF12 used", "key <key> used"},
      {"key sk-abcdefgh1 used", "key <key> used"},
      {"short sk-abcdefg stays", "short sk-abcdefg stays"},
      {"google AIzaSyA1234567890abcdefghij ok", "google <key> ok"},
      {"header BeArEr\tabc.def-ghi~jk+l/m= next", "header Bearer <token> next"},
      {"password: hunter2 and Token=abc123 and API-KEY = zzz x",
       "password: <redacted> and Token=<redacted> and API-KEY = <redacted> x"},
      {"apikey:v api_key=v secret =v", "apikey:<redacted> api_key=<redacted> secret =<redacted>"},
      {"mail me.name+tag@example.co.uk now", "mail <email> now"},
      {"see https://api.example.com/v1/x?key=1#f end", "see https://api.example.com/<url> end"},
      {"bare http://example.com", "bare http://example.com/<url>"},
      {"upper HTTPS://EXAMPLE.COM/path stays", "upper HTTPS://EXAMPLE.COM/path stays"},
      {"failed to open /Users/me/My Videos/clip one.mp4: not found", "failed to open <path>: not found"},
      {"two /home/a/x /tmp/b/y here", "two <path> here"},
      {"two /home/a/x\n/tmp/b/y here", "two <path>\n<path> here"},
      {R"(win C:\Users\me\a.txt and \\server\share\b ok)", "win <path> and <path> ok"},
      {R"(quoted "/var/log/app.log" ok)", R"(quoted "<path>" ok)"},
      {"ends in ~/notes/today.md.", "ends in <path>."},
      {"paren (/opt/app/lib), next", "paren (<path>), next"},
      {"tab /tmp/a\tb keeps the tab", "tab <path> keeps the tab"},
      {"/etc/ at the very start", "<path> at the very start"},
      {"hash 0123456789abcdef0123456789ABCDEF end", "hash <hex> end"},
      {"31 digits stay", "31 digits stay"},
      {"blob Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4== end", "blob <blob> end"},
      {"inside /tmp/0123456789abcdef0123456789abcdef/x gone", "inside <path> gone"},
      {"accented café@exämple.com stays partly", "accented café@exämple.com stays partly"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_report_text(c.in), c.out) << c.in;
  EXPECT_EQ(scrub_report_text("id " + hex32 + " x"), "id <hex> x");
  EXPECT_EQ(scrub_report_text("id " + hex31 + " x"), "id " + hex31 + " x");
  EXPECT_EQ(scrub_report_text(blob40), "<blob>");
  // A long hexadecimal run is hex, not a blob (rule order).
  EXPECT_EQ(scrub_report_text(std::string(64, 'f')), "<hex>");
}

TEST(Scrub, UnicodeWordBoundariesAndWhiteSpace) {
  // \b and \s are Unicode-aware: a letter with an accent is part of the word.
  std::string hex(32, 'a');
  EXPECT_EQ(scrub_report_text("é" + hex), "é" + hex);
  EXPECT_EQ(scrub_report_text("bearer\u00A0tok"), "Bearer <token>");
}

TEST(Scrub, LongAndBrokenInputIsCutAndStillScrubbed) {
  // Over 1 MiB: the rest is dropped, back to white space; invalid bytes become U+FFFD.
  std::string big = "sk-ant-abcdefgh12 ";
  while (big.size() < (1u << 20) + 10) big += "é ";
  auto out = scrub_report_text(big);
  EXPECT_TRUE(out.starts_with("<key> é"));
  EXPECT_LE(out.size(), 1u << 20);
  EXPECT_TRUE(out.ends_with("é"));
  EXPECT_EQ(scrub_report_text("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  // A huge single run does not exhaust the engine.
  EXPECT_EQ(scrub_report_text(std::string(1 << 20, 'a')), "<hex>");
  EXPECT_EQ(scrub_report_text(std::string(1 << 20, 'z')), "<blob>");
}

TEST(Scrub, SharedByThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = scrub_report_text("token=abc /home/u/f.txt me@example.org"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "token=<redacted> <path> <email>");
}

}  // namespace
