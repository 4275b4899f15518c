/*
 * Covers the layer that talks to the AI providers: error texts, the mapping of an HTTP status and
 * body to an error, the readers for answers, the text forms of the provider enum, and
 * send_json_request. The earlier tests call plain functions, while the SendJsonRequest tests make
 * real requests to local servers, whose handlers are registered before start(). A request from
 * new_request passes through helpers that add a key or a body, is then sent, and comes back as
 * JSON or as a ProviderError.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/ai/provider.hpp"
#include "core/ai/provider_error.hpp"
#include "core/ai/provider_http.hpp"
#include "support/fake_http.hpp"

namespace {

using namespace std::chrono_literals;
using kb::ProviderError;
using kb::json::Json;
using K = ProviderError::Kind;

TEST(ProviderError, DisplayTexts) {
  const std::pair<ProviderError, const char*> cases[] = {
      {ProviderError::Auth(), "The API key was rejected. Check it in Settings."},
      {ProviderError::Quota(), "Your account is out of credit or over its quota."},
      {ProviderError::RateLimited(), "Rate limited by the provider. Try again in a minute."},
      {ProviderError::Network("connection failed"), "Could not reach the provider: connection failed"},
      {ProviderError::Unavailable(503), "The provider is unavailable right now (503). Try again shortly."},
      {ProviderError::ModelNotFound(""), "Model not found: "},
      {ProviderError::Refused(), "The model declined this request."},
      {ProviderError::Truncated(), "The response was cut off before it finished."},
      {ProviderError::Unexpected("no output text"), "Unexpected response from the provider: no output text"},
      {ProviderError::Http(422, "bad schema"), "Request failed (HTTP 422): bad schema"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(kb::provider_error_display(error), text);
}

TEST(ProviderLayer, MapProviderErrorRulesInOrder) {
  std::string long_body(1000, 'x');
  struct Case {
    int status;
    std::string body;
    ProviderError expected;
  };
  // Several rows match two rules, and the result shows which goes first: quota, then rejected key,
  // then missing model, then rate limit or unavailable. So 401 with insufficient_quota is Quota,
  // 403 with model_not_found is Auth, and 429 with model_not_found is ModelNotFound. The message
  // is error.message or a string error; where neither is a string the whole body is used, and an
  // Http text is cut to 300 characters.
  const Case cases[] = {
      {401, R"({"error":{"type":"insufficient_quota"}})", ProviderError::Quota()},
      {400, R"({"error":{"message":"Your Credit Balance is too low"}})", ProviderError::Quota()},
      {500, "billing problem", ProviderError::Quota()},
      {402, "", ProviderError::Quota()},
      {400, "Insufficient Balance", ProviderError::Quota()},
      {401, "nope", ProviderError::Auth()},
      {403, R"({"error":{"message":"model_not_found"}})", ProviderError::Auth()},
      {429, "over your quota", ProviderError::Quota()},
      {400, R"({"error":{"status":"API_KEY_INVALID"}})", ProviderError::Auth()},
      {400, "invalid x-api-key", ProviderError::Auth()},
      {404, "", ProviderError::ModelNotFound("")},
      {404, R"({"error":{"message":"no such model"}})", ProviderError::ModelNotFound("no such model")},
      {503, R"({"type":"not_found_error"})", ProviderError::ModelNotFound(R"({"type":"not_found_error"})")},
      {429, "slow down", ProviderError::RateLimited()},
      {429, "model_not_found", ProviderError::ModelNotFound("model_not_found")},
      {503, "busy", ProviderError::Unavailable(503)},
      {400, R"({"error":"bad request body"})", ProviderError::Http(400, "bad request body")},
      {400, long_body, ProviderError::Http(400, std::string(300, 'x'))},
      {400, R"({"error":{"message":5}})", ProviderError::Http(400, R"({"error":{"message":5}})")},
      {400, R"({"error":{"code":5}})", ProviderError::Http(400, R"({"error":{"code":5}})")},
      {302, "moved", ProviderError::Http(302, "moved")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kb::map_provider_error(static_cast<std::uint16_t>(c.status), c.body), c.expected)
        << c.status << " " << c.body << " -> " << kb::provider_error_display(kb::map_provider_error(c.status, c.body));
  }
}

TEST(ProviderLayer, ParseJsonText) {
  auto prose = kb::parse_json_text("Sure! Here it is:\n```json\n{\"clips\": []}\n```\nEnjoy.");
  ASSERT_TRUE(prose);
  EXPECT_EQ(*prose, Json::parse(R"({"clips":[]})"));
  EXPECT_EQ(*kb::parse_json_text("  [1, 2]\n"), Json::parse("[1,2]"));
  auto none = kb::parse_json_text("no braces here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ProviderError::Unexpected("no JSON object in the response"));
  // Both braces are there, but the closing one comes first, so they enclose nothing.
  EXPECT_FALSE(kb::parse_json_text("} before {"));
  // Here the braces do enclose a span, but it does not parse. Only the start of the text is
  // pinned, which leaves the detail after it free to change.
  auto bad = kb::parse_json_text("x {not json} y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, K::Unexpected);
  EXPECT_TRUE(bad.error().text.starts_with("invalid JSON: ")) << bad.error().text;
}

TEST(ProviderLayer, TruncateCharsCountsScalarValues) {
  // The accented letter is two bytes but one scalar value, so a limit of 2 keeps three bytes;
  // counting bytes would split it.
  EXPECT_EQ(kb::truncate_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(kb::truncate_chars("abc", 10), "abc");
}

TEST(ProviderLayer, AnswerReadingRules) {
  auto v = Json::parse(R"({"u":{"a":12,"neg":-1,"f":3.0,"e":1e3,"s":"7"},"m":"model-x","n":5})");
  EXPECT_EQ(kb::token_count(v, {"u", "a"}), 12u);
  // Only a non-negative integer counts. 3.0 and 1e3 are whole in value but parse as floating
  // point, so they give 0 like -1, the string and the absent member.
  for (const char* k : {"neg", "f", "e", "s", "missing"}) EXPECT_EQ(kb::token_count(v, {"u", k}), 0u) << k;
  EXPECT_EQ(kb::token_count(v, {"n", "deeper"}), 0u);
  EXPECT_EQ(kb::text_member(v, {"m"}), "model-x");
  EXPECT_EQ(kb::text_member(v, {"n"}), std::nullopt);
}

// "`anthropic`, `openai`, …": every id in the table's order.
std::string every_provider_id() {
  std::string out;
  // Built from the enum's own table, so the expected message follows when an id is added. out is
  // still empty for the first id, which therefore gets no comma.
  for (auto id : kb::json::Enum<kb::Provider>::ids) out += (out.empty() ? "`" : ", `") + std::string(id) + "`";
  return out;
}

TEST(ProviderEnum, ReadForms) {
  EXPECT_EQ(kb::provider_from_str("openai_compatible"), kb::Provider::openai_compatible);
  // Besides a plain string, a map from the name to null is accepted. It needs exactly one key and
  // that null, as the failing cases below show.
  EXPECT_EQ(kb::json::read_text<kb::Provider>(R"( {"openai_compatible" : null} )"), kb::Provider::openai_compatible);
  EXPECT_EQ(kb::provider_from_value(Json("ollama")), kb::Provider::ollama);
  struct Case {
    Json value;
    std::string error;
  };
  const Case cases[] = {
      {Json("OpenAI"), "unknown variant `OpenAI`, expected one of " + every_provider_id()},
      {Json(3), "invalid type: integer `3`, expected string or map"},
      {Json::parse(R"({"ollama":null,"openai":null})"), "invalid value: map, expected map with a single key"},
      {Json::object(), "invalid value: map, expected map with a single key"},
      {Json::parse(R"({"ollama":1})"), "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& c : cases) {
    auto r = kb::provider_from_value(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(kb::json::dump_compact(kb::json::write(kb::Provider::deepseek)), "\"deepseek\"");
  // As a member inside a compact object.
  auto record = kb::json::dump_compact(Json{{"provider", kb::json::write(kb::Provider::gemini)}});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->substr(1, record->size() - 2), "\"provider\":\"gemini\"");
}

// The 500 ms limit keeps the timeout tests short, yet must stay well above the 100 ms steps of the
// /cut handler, whose head has to arrive before time runs out.
kb::ProviderEndpoints fast() {
  kb::ProviderEndpoints e;
  e.connect_timeout = 2000ms;
  e.request_timeout = 500ms;
  return e;
}

TEST(SendJsonRequest, TransportFailures) {
  auto e = fast();
  // A timeout is told apart from a connection failure first.
  kb::test::SilentServer silent;
  auto timed = kb::send_json_request(
      kb::new_request(kb::http_client(e), "POST", "http://127.0.0.1:" + std::to_string(silent.port) + "/x"));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), ProviderError::Network("the request timed out"));

  int closed = 0;
  {
    // The server is gone at the end of this block, which leaves a port number with no listener
    // behind it, so the connection is refused at once instead of timing out.
    kb::test::SilentServer s;
    closed = s.port;
  }
  auto refused =
      kb::send_json_request(kb::new_request(kb::http_client(e), "GET", "http://127.0.0.1:" + std::to_string(closed)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::Network("connection failed"));

  // The URL lacks its scheme. The error kind is fixed, while the wording only has to be non-empty.
  auto bad_url = kb::send_json_request(kb::new_request(kb::http_client(e), "GET", "localhost:11434/api/tags"));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind, K::Network);
  EXPECT_FALSE(bad_url.error().text.empty());
}

TEST(SendJsonRequest, AnswersHeadersAndSecrets) {
  kb::test::FakeServer fake;
  httplib::Headers seen;
  std::string seen_body;
  // Counts requests to /ok alone. The two requests with a bad key also aim there, so a final count
  // of 1 shows that neither reached it.
  int hits = 0;
  fake.server.Post("/ok", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    seen = req.headers;
    seen_body = req.body;
    res.set_content(R"({"fine":true})", "application/json");
  });
  fake.server.Get("/text",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  fake.server.Get("/echo", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(R"({"error":{"message":"key sk-live-123 is not valid here: sk-live-123"}})", "application/json");
  });
  fake.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    // One byte every 100 ms and no end: no single pause comes near 500 ms, so it is the limit on
    // the whole request that runs out.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(100ms);
      return sink.write("x", 1);
    });
  });
  fake.start();
  auto e = fast();

  // Members go in as z, a and y, b, but the body sent has them sorted at both levels: a, z and b,
  // y.
  Json body = Json::object();
  body["z"] = 1;
  body["a"] = Json{{"y", 2}, {"b", 3}};
  auto ok = kb::send_json_request(
      kb::with_json_body(kb::with_bearer(kb::new_request(kb::http_client(e), "POST", fake.url("/ok")), "sk-1"), body));
  ASSERT_TRUE(ok) << kb::provider_error_display(ok.error());
  EXPECT_EQ(*ok, Json::parse(R"({"fine":true})"));
  EXPECT_EQ(seen_body, R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(seen.find("Authorization")->second, "Bearer sk-1");
  EXPECT_EQ(seen.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen.find("User-Agent")->second, "Kettlebrim/0.1.1");

  auto text = kb::send_json_request(kb::new_request(kb::http_client(e), "GET", fake.url("/text")));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, K::Unexpected);

  // The server repeats the key in its message. Both occurrences must be replaced, or an error text
  // shown to the user would reveal the key.
  auto echoed = kb::send_json_request(
      kb::with_key_header(kb::new_request(kb::http_client(e), "GET", fake.url("/echo")), "x-api-key", "sk-live-123"));
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error(), ProviderError::Http(400, "key … is not valid here: …"));

  // The head arrived, then the body timed out: the status decides, with an empty body.
  auto cut = kb::send_json_request(kb::new_request(kb::http_client(e), "GET", fake.url("/cut")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), ProviderError::Unavailable(503));

  // A key holding a line feed or NUL sends nothing, and the text never shows it.
  for (std::string key : {std::string("sk-bad\n"), std::string("sk-bad\0x", 8)}) {
    auto refused = kb::send_json_request(
        kb::with_json_body(kb::with_bearer(kb::new_request(kb::http_client(e), "POST", fake.url("/ok")), key), body));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, K::Network);
    EXPECT_EQ(refused.error().text.find("sk-bad"), std::string::npos) << refused.error().text;
  }
  EXPECT_EQ(hits, 1);
}

// No answer grows past the cap, whatever its status and whether its length was announced; one
// at the cap is read. Bytes that are not UTF-8 are named as such (the reader's message would
// quote them, and such a text shows as nothing).
TEST(SendJsonRequest, AnswersPastTheSizeCapOrNotUtf8AreRefusedClearly) {
  const std::size_t cap = kb::kProviderAnswerLimit;
  // That is 33,554,432 bytes. The error text expected below says 32 MiB, so a changed cap needs a
  // changed text.
  EXPECT_EQ(cap, std::size_t{32} << 20);
  // The quotes count towards the size: size - 2 letters and two quotes make exactly size bytes of
  // valid JSON. The string decoded at the cap therefore has cap - 2 characters.
  auto json_text = [](std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  const std::string at_cap = json_text(cap);
  const std::string past = json_text(cap + 1);
  kb::test::FakeServer fake;
  fake.server.Get(
      "/at", [&](const httplib::Request&, httplib::Response& res) { res.set_content(at_cap, "application/json"); });
  fake.server.Get("/past",
                  [&](const httplib::Request&, httplib::Response& res) { res.set_content(past, "application/json"); });
  // The size wins over the status here: the oversized body gives the same error as under a
  // successful answer.
  fake.server.Get("/error", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(past, "text/plain");
  });
  // No length announced, and no end.
  fake.server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    // Sends 1 MiB of blanks per call and never reports an end. Blanks are valid before a JSON
    // value, so the cap has to end the transfer, not the parser. write returns false once the
    // client has hung up, which stops the handler.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string piece(1 << 20, ' ');
      return sink.write(piece.data(), piece.size());
    });
  });
  // The bytes FF and FE cannot occur in UTF-8. The rest is valid JSON, so the encoding is the only
  // reason to refuse.
  fake.server.Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"output_text\":\"\xff\xfe\"}", "application/json");
  });
  fake.start();
  kb::ProviderEndpoints e;
  e.connect_timeout = 2000ms;
  // Far longer than in fast(), because up to 32 MiB must arrive first; with a short limit a slow
  // machine would report a timeout in place of the size error.
  e.request_timeout = 120'000ms;
  auto get = [&](const char* path) {
    return kb::send_json_request(kb::new_request(kb::http_client(e), "GET", fake.url(path)));
  };

  auto read = get("/at");
  ASSERT_TRUE(read) << kb::provider_error_display(read.error());
  EXPECT_EQ(read->get<std::string>().size(), cap - 2);
  for (const char* path : {"/past", "/error", "/endless"}) {
    auto refused = get(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(kb::provider_error_display(refused.error()),
              "Unexpected response from the provider: the answer is larger than 32 MiB")
        << path;
  }
  auto bytes = get("/bytes");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(kb::provider_error_display(bytes.error()),
            "Unexpected response from the provider: the answer is not valid UTF-8 text");
}

}  // namespace
