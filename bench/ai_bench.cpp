// `generate` on a three-hour prompt against a loopback fake that answers at once, beside a bare
// libcurl POST of the same body bytes to the same fake.
//
//   build/ai-bench [ROUNDS]
//
// Prints the medians of both, their ratio, and our own work (prompt building, body writing and
// answer reading) as the difference.
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/rounds.hpp"
#include "core/ai/llm_provider.hpp"
#include "core/ai/prompt.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using kb::bench::median;

// libcurl takes any return value other than the byte count it passed in as a write error and ends
// the transfer. Returning `size * n` accepts the answer without keeping it, so the bare side
// spends nothing on reading it.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  kb::net::global_init();

  // About 30,000 words over three hours, a sentence every ten words.
  std::vector<kb::Word> words;
  const char* vocabulary[] = {"so", "the", "thing", "about", "saving", "money", "is", "that", "nobody", "tells"};
  for (int i = 0; i < 30000; ++i) {
    // At 0.36 s a word, the last one (i = 29999) starts at 10799.64 s and ends at 10799.94 s, just
    // inside three hours (10800 s).
    double t = i * 0.36;
    std::string text = vocabulary[i % 10];
    if (i % 10 == 9) text += ".";
    words.push_back({t, t + 0.3, text, {}});
  }

  std::string answer =
      R"({"message":{"content":"{\"clips\":[{\"start\":12.4,\"end\":47.9,\"title\":\"t\",\"hook\":\"h\",\"score\":80,\"reason\":\"r\"}]}"},"prompt_eval_count":90000,"eval_count":200})";
  httplib::Server server;
  server.Post("/api/chat",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/json"); });
  // Binding here, before the thread starts, lets the system pick a free port and makes its number
  // known for `base`.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  kb::ClipSearchSettings settings;
  auto sample_prompt = kb::build_clip_prompt(words, settings);
  // The body bytes the provider sends, for the bare request.
  kb::json::Json body = kb::json::Json::object();
  body["model"] = "qwen3:8b";
  body["stream"] = false;
  body["format"] = sample_prompt.answer_schema;
  body["messages"] = kb::json::Json::array({kb::json::Json{{"role", "system"}, {"content", sample_prompt.system_text}},
                                            kb::json::Json{{"role", "user"}, {"content", sample_prompt.user_text}}});
  body["options"] = kb::json::Json{{"num_ctx", 32768}, {"num_predict", 16000}};
  // Dumped once, outside the timed rounds, so the bare request pays for no JSON work.
  std::string bytes = *kb::json::dump_compact(body, kb::json::KeyOrder::sorted);

  std::vector<double> ours, bare, prompt_ms;
  for (int r = 0; r < rounds; ++r) {
    // `t0` is read twice: first after the prompt is built, then after `generate` returns. The
    // prompt time is thus a part of the `ours` time, not an addition to it.
    auto t0 = Clock::now();
    auto prompt = kb::build_clip_prompt(words, settings);
    prompt_ms.push_back(ms_since(t0));
    auto provider = kb::make_provider({"", "", base, kb::Provider::ollama}, kb::ProviderEndpoints{});
    auto got = (*provider)->generate(prompt);
    ours.push_back(ms_since(t0));
    if (!got) {
      std::fprintf(stderr, "generate failed: %s\n", kb::provider_error_display(got.error()).c_str());
      return 1;
    }

    auto t1 = Clock::now();
    // A new handle each round means no connection is reused. Its setup and cleanup lie inside the
    // timed span, as making the provider does on the other side.
    CURL* curl = curl_easy_init();
    std::string url = base + "/api/chat";
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    // A header name with nothing after the colon removes that header. Without this, libcurl may
    // announce a large body with "Expect: 100-continue" and wait for the server's go-ahead, which
    // would slow the bare side.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer and makes no copy, so `bytes` must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The result is checked only after the list and the handle are freed, so a failed transfer
    // releases them too.
    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    bare.push_back(ms_since(t1));
    if (code != CURLE_OK) {
      std::fprintf(stderr, "bare POST failed\n");
      return 1;
    }
  }
  // Stopping makes `listen_after_bind` return; without it the join below would wait forever.
  server.stop();
  thread.join();

  double o = median(ours), b = median(bare);
  fmt::print("body {} bytes, {} words, {} rounds\n", bytes.size(), words.size(), rounds);
  fmt::print("generate (prompt included) median {:.2f} ms; bare libcurl POST median {:.2f} ms; ratio {:.2f}\n", o, b,
             o / b);
  fmt::print("our own work (difference) {:.2f} ms, of which building the prompt {:.2f} ms\n", o - b, median(prompt_ms));
  return 0;
}
