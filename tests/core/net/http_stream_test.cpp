// The streaming pieces the model download relies on: the head before the body, a clean early
// close told apart from other failures, and the low-speed limit.
#include <gtest/gtest.h>

#include <chrono>

#include "core/net/http.hpp"
#include "support/fake_http.hpp"

namespace {

using namespace std::chrono_literals;
using kb::net::HttpError;

// Both callbacks append to one string, so a single comparison checks the order as well as the
// contents.
TEST(HttpStream, HeadArrivesBeforeTheBodyAndCanStopIt) {
  kb::test::FakeServer server;
  server.server.Get("/ok",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  server.start();
  auto client = kb::net::make_client();
  std::string order;
  auto ok = kb::net::http_request(client, "GET", server.url("/ok"))
                .on_head([&](const kb::net::HttpResponse& head) {
                  // The "5" in the expected text is the length of "hello", read from the head
                  // before any body byte has been delivered.
                  order += "head" + std::to_string(head.status) + ":" + *head.header("content-length") + ";";
                  return true;
                })
                .on_data([&](std::string_view chunk) {
                  order += std::string(chunk);
                  return true;
                })
                .send();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(order, "head200:5;hello");

  bool body_seen = false;
  auto stopped = kb::net::http_request(client, "GET", server.url("/missing"))
                     .on_head([](const kb::net::HttpResponse& head) { return head.status == 200; })
                     .on_data([&](std::string_view) { return body_seen = true; })
                     .send();
  ASSERT_FALSE(stopped);
  // The server answered properly with a 404, yet the result is an error: returning false from
  // on_head ends the transfer, and that is reported as aborted. The data callback sets body_seen
  // as a side effect of its return value, so it would show even one delivered chunk.
  EXPECT_EQ(stopped.error().kind, HttpError::Kind::aborted);
  EXPECT_FALSE(body_seen);
  EXPECT_EQ(kb::net::status_text(404), "404 Not Found");
  // A code without a known reason phrase gives the bare number, with no trailing space.
  EXPECT_EQ(kb::net::status_text(599), "599");
}

TEST(HttpStream, RedirectBodiesNeverReachTheSinks) {
  kb::test::FakeServer server;
  server.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/here", 302);
    // The 302 carries a body of its own, so a client that passed on each hop would leave
    // "head302;see /here" in front of the final answer.
    res.set_content("see /here", "text/plain");
  });
  server.server.Get("/here",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  server.start();
  kb::net::ClientOptions options;
  options.redirects = kb::net::RedirectPolicy::any;
  std::string order;
  auto r = kb::net::http_request(kb::net::make_client(options), "GET", server.url("/moved"))
               .on_head([&](const kb::net::HttpResponse& head) {
                 order += "head" + std::to_string(head.status) + ";";
                 return true;
               })
               .on_data([&](std::string_view chunk) {
                 order += std::string(chunk);
                 return true;
               })
               .send();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(order, "head200;hello");
}

TEST(HttpStream, CleanEarlyCloseIsIncomplete) {
  kb::test::FakeServer server;
  server.server.Get("/short", [](const httplib::Request&, httplib::Response& res) {
    // The response promises 100 bytes. The first call, at offset 0, writes 10; the next, at offset
    // 10, returns false, which makes httplib give up and close the connection with 90 bytes still
    // owed.
    res.set_content_provider(100, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("0123456789", 10);
      return true;
    });
  });
  server.start();
  auto r = kb::net::http_request(kb::net::make_client(), "GET", server.url("/short")).send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::incomplete) << r.error().message;
}

TEST(HttpStream, LowSpeedLimitEndsAStalledTransfer) {
  kb::test::SilentServer silent;
  kb::net::ClientOptions options;
  // No timeout is set here, so the low-speed limit is the option under test: a server that stays
  // silent never reaches 1024 within the 1 s window.
  options.low_speed = kb::net::ClientOptions::LowSpeed{1024, 1s};
  auto started = std::chrono::steady_clock::now();
  auto r = kb::net::http_request(kb::net::make_client(options), "GET",
                                 "http://127.0.0.1:" + std::to_string(silent.port) + "/")
               .send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::timeout) << r.error().message;
  // The bound is far above the 1 s window to tolerate a slow machine, but still fails if the
  // request hangs on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
