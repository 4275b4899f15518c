/*
 * Exercises the HTTP client over loopback connections, from building a request through redirects
 * to the kinds of failure, and the small parsing and encoding helpers beside it. The networked
 * tests mostly register handlers on a fake server, start it, build a client from options and chain
 * a request that runs on send(). The result holds either a response or an error with a kind, so
 * tests check it before reading either side. Handlers report what arrived through variables
 * captured by reference, which are read after send() returns. The helper tests call their
 * functions directly and need no server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/net/http.hpp"
#include "support/fake_http.hpp"

namespace {

using namespace std::chrono_literals;

using kb::test::FakeServer;
using kb::test::SilentServer;

// The handler copies what it received, so the checks cover what went over the wire and not just
// what the client was told to send.
TEST(Http, PostSendsHeadersAndBodyAndNoUserAgentOrExpect) {
  FakeServer fake;
  httplib::Headers seen;
  std::string seen_body;
  fake.server.Post("/v1/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    seen_body = req.body;
    res.status = 201;
    res.set_header("X-Answer", "yes");
    res.set_content("created", "text/plain");
  });
  fake.start();
  std::string big(200000, 'x');  // large enough that libcurl would ask for 100-continue
  auto r = kb::net::http_request(kb::net::make_client({.timeout = 5000ms}), "POST", fake.url("/v1/echo"))
               .header("content-type", "application/json")
               .body(big)
               .send();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  // header() returns a pointer that is null when the header is absent, so this must stop the test
  // before the next line dereferences it. The server sent "X-Answer", so the lookup also has to
  // ignore case.
  ASSERT_NE(r->header("x-answer"), nullptr);
  EXPECT_EQ(*r->header("x-answer"), "yes");
  EXPECT_EQ(seen_body, big);
  EXPECT_EQ(seen.count("User-Agent"), 0u);
  EXPECT_EQ(seen.count("Expect"), 0u);
  // Exactly one: the caller's type has to replace the form type libcurl adds to a POST body by
  // default, not travel beside it.
  ASSERT_EQ(seen.count("Content-Type"), 1u);
  EXPECT_EQ(seen.find("Content-Type")->second, "application/json");
}

TEST(Http, RefusesAddressesAndHeadersThatWouldChangeTheRequest) {
  auto client = kb::net::make_client();
  // The first two use schemes libcurl itself can speak, and the third has no scheme, which libcurl
  // would otherwise guess. Each must be refused by the client's own check.
  for (const char* url : {"file:///etc/passwd", "dict://127.0.0.1/x", "127.0.0.1:80/x", "not a url", ""}) {
    auto r = kb::net::http_request(client, "GET", url).send();
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, kb::net::HttpError::Kind::invalid_request) << url;
  }
  // Sent as it stands, the CR LF would end the x-a line and turn "x-b: 2" into a header of its
  // own. Expecting invalid_request and not connect shows that the value is checked before a
  // connection is tried.
  auto smuggled = kb::net::http_request(client, "GET", "http://127.0.0.1:1/").header("x-a", "1\r\nx-b: 2").send();
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().kind, kb::net::HttpError::Kind::invalid_request);
}

TEST(Http, TimeoutAndRefusedConnectionAreFailures) {
  SilentServer silent;
  auto started = std::chrono::steady_clock::now();
  auto r = kb::net::http_request(kb::net::make_client({.timeout = 300ms}), "POST",
                                 "http://127.0.0.1:" + std::to_string(silent.port) + "/")
               .body("{}")
               .send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kb::net::HttpError::Kind::timeout);
  // Well above the 300 ms limit, so a busy machine passes but a request that ignores its timeout
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  int closed_port = 0;
  {
    // The inner scope ends this server before the request is made, leaving a port number that was
    // free to bind a moment ago and should now have no listener.
    SilentServer s;
    closed_port = s.port;
  }
  auto refused =
      kb::net::http_request(kb::net::make_client(), "GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/")
          .send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, kb::net::HttpError::Kind::connect);
}

TEST(Http, StreamingProgressAbortAndHeadOnly) {
  FakeServer fake;
  fake.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'a'), "application/octet-stream");
  });
  // A head at once and then a body that never ends: head_only must not wait for it.
  fake.server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    // The chunked provider never signals the end, so the client cannot learn a length or see the
    // body finish. The sleep paces the chunks, and a failed write, once the client has gone, ends
    // the loop.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(50ms);
      return sink.write("x", 1);
    });
  });
  fake.start();
  // The timeout also guards the /endless request: if head_only waited for the body, it would fail
  // after 3 s instead of hanging.
  auto client = kb::net::make_client({.timeout = 3000ms});

  std::size_t streamed = 0;
  auto whole = kb::net::http_request(client, "GET", fake.url("/big"))
                   .on_data([&](std::string_view chunk) {
                     streamed += chunk.size();
                     return true;
                   })
                   .send();
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(streamed, 1u << 20);
  // Chunks handed to on_data are not collected a second time in the response body.
  EXPECT_TRUE(whole->body.empty());

  auto aborted =
      kb::net::http_request(client, "GET", fake.url("/big")).on_data([](std::string_view) { return false; }).send();
  ASSERT_FALSE(aborted);
  // A callback that returns false makes the whole request fail as aborted, even though the server
  // did nothing wrong.
  EXPECT_EQ(aborted.error().kind, kb::net::HttpError::Kind::aborted);

  auto head = kb::net::http_request(client, "GET", fake.url("/endless")).head_only().send();
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 202);
}

TEST(Http, HttpsOnlyRedirectsRefuseAPlainHttpHop) {
  FakeServer fake;
  fake.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here"); });
  fake.server.Get("/here",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  fake.start();
  // https_only governs the hops and not the first address, which is why the direct plain-http
  // request below succeeds with the same client.
  auto client = kb::net::make_client({.timeout = 5000ms, .redirects = kb::net::RedirectPolicy::https_only});
  auto direct = kb::net::http_request(client, "GET", fake.url("/here")).send();
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "arrived");
  // Even a hop to the same plain-http origin fails.
  EXPECT_FALSE(kb::net::http_request(client, "GET", fake.url("/moved")).send());
}

TEST(Http, LoopbackHosts) {
  // The whole 127.x.x.x range counts, names match in any case, and the IPv6 form is accepted with
  // or without brackets.
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.8.9.10", "::1", "[::1]"})
    EXPECT_TRUE(kb::net::is_loopback_host(h)) << h;
  for (const char* h : {"example.com", "10.0.0.1", "128.0.0.1", "::2", "localhost.example.com", "0.0.0.0", ""})
    EXPECT_FALSE(kb::net::is_loopback_host(h)) << h;
}

TEST(Http, ControlCharactersInHeadersSendNothingAndNameOnlyTheHeader) {
  FakeServer fake;
  int requests = 0;
  fake.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("{}", "application/json");
  });
  fake.start();
  auto client = kb::net::make_client({.timeout = 3000ms});
  const std::string secret = "sk-secret";
  // The NUL is built with std::string(1, '\0') because a plain literal would be cut off at that
  // character and the case would test nothing.
  for (std::string value :
       {secret + "\n", secret + std::string(1, '\0') + "x", secret + "\r", secret + "\x7f", secret + "\x01"}) {
    auto r = kb::net::http_request(client, "GET", fake.url("/")).header("x-api-key", value).send();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kb::net::HttpError::Kind::invalid_request);
    // The error has to say which header was refused without repeating its value, since error texts
    // may end up on screen or in a log. Both texts are searched for the value.
    EXPECT_NE(r.error().description.find("x-api-key"), std::string::npos);
    EXPECT_EQ(r.error().description.find(secret), std::string::npos);
    EXPECT_EQ(r.error().message.find(secret), std::string::npos);
  }
  EXPECT_FALSE(kb::net::http_request(client, "GET", fake.url("/")).header("x a", "1").send());
  EXPECT_EQ(requests, 0);
  // A tab inside a value is allowed.
  EXPECT_TRUE(kb::net::http_request(client, "GET", fake.url("/")).header("x-a", "1\t2").send());
  // The counter moving to 1 also proves that the handler counts, so the zero above really means
  // nothing was sent.
  EXPECT_EQ(requests, 1);
}

TEST(Http, RedirectPolicies) {
  // A second server on its own port serves as the foreign origin, and its hit counter shows
  // whether a redirect was followed there.
  FakeServer other;
  int other_hits = 0;
  other.server.Get("/land", [&](const httplib::Request&, httplib::Response& res) {
    ++other_hits;
    res.set_content("other", "text/plain");
  });
  other.start();
  FakeServer fake;
  std::string landed_method, landed_key;
  fake.server.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land", 302); });
  fake.server.Post("/same307", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land", 307); });
  fake.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/land"), 302);
    res.set_content("moved", "text/plain");
  });
  // One handler serves both methods: it echoes the body of a POST and answers "here" to a GET, so
  // the reply reveals which method and body survived the redirect.
  auto land = [&](const httplib::Request& req, httplib::Response& res) {
    landed_method = req.method;
    landed_key = req.get_header_value("x-api-key");
    res.set_content(req.method == "POST" ? req.body : "here", "text/plain");
  };
  fake.server.Get("/land", land);
  fake.server.Post("/land", land);
  fake.start();
  using kb::net::RedirectPolicy;
  auto client = [](RedirectPolicy p) {
    kb::net::ClientOptions o;
    o.timeout = 3000ms;
    o.redirects = p;
    return kb::net::make_client(o);
  };

  auto none = kb::net::http_request(client(RedirectPolicy::none), "GET", fake.url("/same")).send();
  ASSERT_TRUE(none);
  // With no redirects allowed, a 3xx is an ordinary successful response and not an error.
  EXPECT_EQ(none->status, 302);

  auto same = kb::net::http_request(client(RedirectPolicy::same_origin), "GET", fake.url("/same"))
                  .header("x-api-key", "k")
                  .send();
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->body, "here");
  // Custom headers go along on a hop within the same origin.
  EXPECT_EQ(landed_key, "k");

  // 307 keeps the method and the body.
  auto kept = kb::net::http_request(client(RedirectPolicy::same_origin), "POST", fake.url("/same307")).body("B").send();
  ASSERT_TRUE(kept);
  EXPECT_EQ(landed_method, "POST");
  EXPECT_EQ(kept->body, "B");

  // Another port is another origin: the 3xx comes back with its body and the key stays home.
  auto away = kb::net::http_request(client(RedirectPolicy::same_origin), "GET", fake.url("/away"))
                  .header("x-api-key", "k")
                  .send();
  ASSERT_TRUE(away);
  EXPECT_EQ(away->status, 302);
  EXPECT_EQ(away->body, "moved");
  EXPECT_EQ(other_hits, 0);

  auto any = kb::net::http_request(client(RedirectPolicy::any), "GET", fake.url("/away")).send();
  ASSERT_TRUE(any);
  EXPECT_EQ(any->body, "other");
  // The count goes from 0 to 1 here, so the earlier same_origin request did not reach the other
  // server.
  EXPECT_EQ(other_hits, 1);
}

// What a server may send that the fakes never do: odd spacing, a status line without a reason,
// a line without a colon.
TEST(Http, HeadLinesAsTheClientReadsThem) {
  using Kind = kb::net::HeadLine::Kind;
  // An empty status and a status of 0 mean different things: "HTTP/1.1" alone has no code and
  // gives nullopt, while "HTTP/1.1 abc" has one that is not a number and gives 0.
  struct Case {
    std::string line;
    Kind kind;
    std::optional<long> status;
    std::string name, value;
  };
  // Names come back in lower case and values lose the blanks around them but keep those inside: "
  // a b  " becomes "a b". Only the first colon splits, so the Location value keeps its scheme and
  // port. Line endings may be CR LF, a lone LF or absent.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", Kind::status, 404, "", ""},
      {"HTTP/2 200\r\n", Kind::status, 200, "", ""},
      {"HTTP/1.1 abc\r\n", Kind::status, 0, "", ""},
      {"HTTP/1.1\r\n", Kind::status, std::nullopt, "", ""},
      {"\r\n", Kind::end, std::nullopt, "", ""},
      {"\n", Kind::end, std::nullopt, "", ""},
      {"Content-Length: \t 12 \t\r\n", Kind::field, std::nullopt, "content-length", "12"},
      {"X-Empty:\r\n", Kind::field, std::nullopt, "x-empty", ""},
      {"Location: http://a.example:8080/b\r\n", Kind::field, std::nullopt, "location", "http://a.example:8080/b"},
      {"X-Inner:  a b  ", Kind::field, std::nullopt, "x-inner", "a b"},
      {"no colon here\r\n", Kind::other, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = kb::net::parse_head_line(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.value, c.value);
  }
}

// Which followed redirects drop the body and go on as a GET.
TEST(Http, RedirectsThatContinueAsAGet) {
  struct Case {
    long status;
    const char* method;
    bool becomes_get;
  };
  // 301 and 302 change only a POST, 303 applies to each method listed, and 307 and 308 change
  // none. A GET after 301 stays a GET but gives false, because nothing about the request has to
  // change.
  const Case cases[] = {
      {301, "POST", true}, {302, "POST", true}, {303, "POST", true}, {307, "POST", false}, {308, "POST", false},
      {301, "PUT", false}, {302, "PUT", false}, {303, "PUT", true},  {307, "PUT", false},  {303, "GET", true},
      {301, "GET", false}, {302, "GET", false}, {308, "GET", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kb::net::redirect_becomes_get(c.status, c.method), c.becomes_get) << c.status << " " << c.method;
}

TEST(Http, FailureAfterTheHeadKeepsTheStatusAndAPlainDescription) {
  FakeServer fake;
  fake.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    // A chunk arrives about every 100 ms, so the connection is never silent for 400 ms. The
    // timeout therefore has to limit the whole transfer, and it strikes after the head has
    // delivered the 503.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(100ms);
      return sink.write("x", 1);
    });
  });
  fake.start();
  auto r = kb::net::http_request(kb::net::make_client({.timeout = 400ms}), "GET", fake.url("/cut")).send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kb::net::HttpError::Kind::timeout);
  ASSERT_TRUE(r.error().status.has_value());
  // A status inside an error tells the caller that the server had answered before the transfer
  // broke off.
  EXPECT_EQ(*r.error().status, 503);
  // The user-facing text does not name the host and port.
  EXPECT_EQ(r.error().description.find(std::to_string(fake.port)), std::string::npos);
}

TEST(Http, PathSegmentsArePercentEncoded) {
  EXPECT_EQ(kb::net::encode_path_segment("a/b?c"), "a%2Fb%3Fc");
  // Letters, digits and the marks "-", ".", "_" and "~" stay as they are, and so does the colon,
  // so a name with a tag remains readable.
  EXPECT_EQ(kb::net::encode_path_segment("qwen3:8b-Q4_K.M~x"), "qwen3:8b-Q4_K.M~x");
  // Encoding works byte by byte: the two UTF-8 bytes of the accented letter give %C3%A9. A percent
  // sign is itself encoded, so text that is already encoded would be encoded again.
  EXPECT_EQ(kb::net::encode_path_segment("a b%#\xc3\xa9"), "a%20b%25%23%C3%A9");
}

TEST(Http, FinalAddressAfterCrossHostRedirects) {
  FakeServer target;
  target.server.Get("/tag/v2",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("page", "text/html"); });
  target.start();
  FakeServer site;
  // Another loopback host name, so the hop crosses hosts.
  std::string elsewhere = "http://localhost:" + std::to_string(target.port) + "/tag/v2";
  site.server.Get("/latest",
                  [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(elsewhere, 302); });
  site.start();

  using kb::net::RedirectPolicy;
  struct Case {
    RedirectPolicy policy;
    long status;
    std::string url;
  };
  // The last case follows a plain-http hop from one host name to another although its policy asks
  // for https across hosts; both names are loopback, and such a hop is let through.
  for (const Case& c : {Case{RedirectPolicy::none, 302, site.url("/latest")}, Case{RedirectPolicy::any, 200, elsewhere},
                        Case{RedirectPolicy::cross_host_https_only, 200, elsewhere}}) {
    auto client = kb::net::make_client({.timeout = 3000ms, .redirects = c.policy});
    auto r = kb::net::http_request(client, "GET", site.url("/latest")).send();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    // The response carries the address that finally answered: the requested one when the redirect
    // is not followed, the target when it is.
    EXPECT_EQ(r->url, c.url);
  }
  // All trailing slashes go, not just one.
  EXPECT_EQ(kb::net::without_trailing_slash("https://a.example//"), "https://a.example");
}

}  // namespace
