/*
 * Tests the catalogue of speech models and the download that installs one: progress events, length
 * and size limits, the check of the content, and what is left on disk after success or failure. A
 * Hub joins a temporary data folder, an event recorder and a local web server, and its hub()
 * points download_model at that server. Where a web server is too well behaved, a raw socket with
 * a thread behind it sends the bytes and closes the connection in a chosen way. The last tests run
 * kb-call in a home of its own, with environment variables naming the local hub. A recurring check
 * is that a failed download leaves neither a model nor a partial file.
 */
#include "desktop/models/whisper_models.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dispatcher.hpp"
#include "support/fake_http.hpp"
#include "support/speech_model.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

// Whether a download's partial file (any name ending in ".part") is in the models folder.
bool has_partial(const fs::path& models) {
  // With an error code a missing folder gives an end iterator instead of an exception, so the
  // answer is false for a download that never made the folder.
  std::error_code ec;
  for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".part")) return true;
  return false;
}

// A body that passes the speech-model check, of exactly `size` bytes.
std::string model_body(std::size_t size) { return kb::test::speech_model(size); }

// One download setup. The handler runs on the server's thread and uses requests through this, so a
// Hub must stay where it is once serve has been called.
struct Hub {
  TempDir dir;
  fs::path data = dir / "data";
  kb::RecordingEventSink sink;
  kb::test::FakeServer server;
  fs::path models = dir / "data" / "models";
  int requests = 0;

  kb::ModelHub hub() const { return {server.base(), "owner"}; }
  // Serves `body` for the English base model.
  void serve(std::string body) {
    // The body is copied into the handler, which outlives the parameter.
    server.server.Get("/owner/whisper.cpp/resolve/main/ggml-base.en.bin",
                      [this, body](const httplib::Request&, httplib::Response& res) {
                        ++requests;
                        res.set_content(body, "application/octet-stream");
                      });
    server.start();
  }
  // Copies the payloads recorded so far and checks each event's name on the way.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : sink.events()) {
      EXPECT_EQ(name, "model://progress");
      out.push_back(payload);
    }
    return out;
  }
};

TEST(WhisperModels, LookupIsExactAndTheCatalogueListsInstalledFiles) {
  ASSERT_TRUE(kb::whisper_model_by_id("large-v3-turbo"));
  EXPECT_EQ(kb::whisper_model_by_id("large-v3-turbo")->file, "ggml-large-v3-turbo.bin");
  // Ids are case-sensitive, and the error repeats the id as it was given.
  EXPECT_EQ(kb::whisper_model_by_id("Base.en").error(), "unknown model Base.en");
  EXPECT_EQ(kb::whisper_model_by_id("").error(), "unknown model ");

  TempDir dir;
  auto listed = kb::list_models(dir / "data");
  ASSERT_TRUE(listed) << listed.error();
  fs::path models = dir / "data" / "models";
  ASSERT_TRUE(fs::is_directory(models));  // made on demand
  kb::test::write_file(models / "ggml-small.bin", model_body(kb::test::kMinSpeechModelBytes));
  kb::test::write_file(models / "ggml-base.bin", "lmgg");  // damaged: offered for download again
  fs::create_directory(models / "ggml-base.en.bin");       // a folder is not an installed model
  // A link in the models folder is never read, even one to a sound model beside it.
  fs::create_symlink(models / "ggml-small.bin", models / "ggml-small.en.bin");
  listed = kb::list_models(dir / "data");
  ASSERT_TRUE(listed);
  // The full text fixes the order of the catalogue, which other tests rely on when they index the
  // list, and shows that just the sound file under its own name counts as installed.
  EXPECT_EQ(
      kb::json::dump_compact(*listed).value(),
      R"j([{"id":"base.en","name":"Base (English, fast)","file":"ggml-base.en.bin","size_mb":148,"english_only":true,"installed":false},)j"
      R"j({"id":"small.en","name":"Small (English, better)","file":"ggml-small.en.bin","size_mb":488,"english_only":true,"installed":false},)j"
      R"j({"id":"base","name":"Base (multilingual)","file":"ggml-base.bin","size_mb":148,"english_only":false,"installed":false},)j"
      R"j({"id":"small","name":"Small (multilingual)","file":"ggml-small.bin","size_mb":488,"english_only":false,"installed":true},)j"
      R"j({"id":"large-v3-turbo","name":"Large v3 Turbo (best, multilingual)","file":"ggml-large-v3-turbo.bin","size_mb":1624,"english_only":false,"installed":false}])j");
}

TEST(WhisperModels, HubOverrideOnlyForLoopback) {
  // Null stands for a variable that isn't set.
  auto real = kb::model_hub_from(nullptr, nullptr);
  EXPECT_EQ(kb::model_download_base(real), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main");
  // The trailing slash is dropped, so the joined address has no double one.
  auto local = kb::model_hub_from("http://127.0.0.1:8080/", "tester");
  EXPECT_EQ(kb::model_download_base(local), "http://127.0.0.1:8080/tester/whisper.cpp/resolve/main");
  // Neither half of a remote override is taken.
  auto remote = kb::model_hub_from("https://example.com", "tester");
  EXPECT_EQ(kb::model_download_base(remote), kb::model_download_base(real));
}

TEST(ModelDownload, ExactLengthStreamsWithProgressEveryMebibyteAndAtTheEnd) {
  Hub h;
  // A bit over 3 MiB, so that the end doesn't fall on a whole MiB.
  const std::size_t size = 3 * 1048576 + 12345;
  h.serve(model_body(size));
  auto done = kb::download_model(h.sink, h.data, "base.en", h.hub());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(kb::test::read_file(h.models / "ggml-base.en.bin"), model_body(size));
  EXPECT_FALSE(has_partial(h.models));

  auto events = h.progress();
  // Where an event falls depends on the size of the received pieces, so the test checks distances
  // and not exact positions.
  ASSERT_GE(events.size(), 3u);
  std::uint64_t previous = 0;
  for (std::size_t k = 0; k < events.size(); ++k) {
    const auto& e = events[k];
    EXPECT_EQ(e["id"], "base.en");
    EXPECT_EQ(e["total"], size);
    auto downloaded = e["downloaded"].get<std::uint64_t>();
    // The last event is left out: it marks the end and may follow the one before at less than a
    // MiB.
    if (k + 1 < events.size()) {
      EXPECT_GT(downloaded - previous, 1048576u) << k;
    }
    previous = downloaded;
  }
  EXPECT_EQ(events.back()["downloaded"], size);
  EXPECT_EQ(kb::json::dump_compact(events.back()).value(),
            R"({"id":"base.en","downloaded":)" + std::to_string(size) + R"(,"total":)" + std::to_string(size) + "}");

  // Installed now: no request, no event.
  auto again = kb::download_model(h.sink, h.data, "base.en", h.hub());
  ASSERT_TRUE(again);
  // Both counts are unchanged by the second call.
  EXPECT_EQ(h.requests, 1);
  EXPECT_EQ(h.progress().size(), events.size());
}

TEST(ModelDownload, FailuresLeaveNoModelBehind) {
  {  // 404: nothing written at all
    Hub h;
    // No handler is registered, so the server answers 404 by itself.
    h.server.start();
    auto r = kb::download_model(h.sink, h.data, "base.en", h.hub());
    EXPECT_EQ(r.error(), "model download failed: HTTP 404 Not Found");
    EXPECT_FALSE(has_partial(h.models));
    EXPECT_FALSE(fs::exists(h.models / "ggml-base.en.bin"));
  }
  {  // an error page answered with 200 (a captive portal) is not a model
    Hub h;
    h.serve("<html><body>Sign in to the network</body></html>");
    auto r = kb::download_model(h.sink, h.data, "base.en", h.hub());
    EXPECT_EQ(r.error(), "model download failed: not a speech model file");
    EXPECT_FALSE(has_partial(h.models));
    EXPECT_FALSE(fs::exists(h.models / "ggml-base.en.bin"));
  }
  {  // the server closes cleanly before the stated length
    Hub h;
    h.server.server.Get(
        "/owner/whisper.cpp/resolve/main/ggml-base.en.bin", [](const httplib::Request&, httplib::Response& res) {
          // The head states 5000 bytes, but the provider has just 3000 to give.
          res.set_content_provider(5000, "application/octet-stream",
                                   [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The second call comes with offset 3000; returning false
                                     // makes the server drop the connection.
                                     if (offset > 0) return false;  // hang up after the first piece
                                     auto piece = model_body(kb::test::kMinSpeechModelBytes).substr(0, 3000);
                                     sink.write(piece.data(), piece.size());
                                     return true;
                                   });
        });
    h.server.start();
    auto r = kb::download_model(h.sink, h.data, "base.en", h.hub());
    EXPECT_EQ(r.error(), "model download incomplete (3000 of 5000 bytes)");
    EXPECT_FALSE(has_partial(h.models));
    EXPECT_FALSE(fs::exists(h.models / "ggml-base.en.bin"));
  }
  {  // a connection reset in the middle: the client's text, and no temporary file kept
    Hub h;
    kb::test::SilentServer raw;
    // A raw socket, because the test has to decide how the connection is closed.
    std::thread peer([&] {
      int c = ::accept(raw.fd, nullptr, nullptr);
      char request[4096];
      (void)::read(c, request, sizeof request);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" +
                           model_body(kb::test::kMinSpeechModelBytes).substr(0, 3000);
      (void)::write(c, answer.data(), answer.size());
      ::usleep(200000);
      // Linger switched on with a time of 0 makes close send a reset. The pause before it gives
      // the client time to take in the head and the first 3000 bytes.
      linger hard{1, 0};  // close with a reset, not a clean end
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(c);
    });
    auto r = kb::download_model(h.sink, h.data, "base.en", {"http://127.0.0.1:" + std::to_string(raw.port), "owner"});
    // Joined ahead of the ASSERT, which would return from the test; destroying a thread that is
    // still joinable ends the process.
    peer.join();
    ASSERT_FALSE(r);
    // The wording belongs to the HTTP client, so the test just makes sure that it isn't one of the
    // application's own download errors.
    EXPECT_EQ(r.error().find("model download"), std::string::npos) << r.error();
    EXPECT_FALSE(has_partial(h.models));
    EXPECT_FALSE(fs::exists(h.models / "ggml-base.en.bin"));
  }
  {  // no server at all: a sentence about the connection, not the client's text
    Hub h;
    // Opened just to get a port number; once the socket is closed, nothing listens on that port.
    kb::test::SilentServer closed;
    ::close(closed.fd);
    // Forgets the closed descriptor, whose number the system may hand out again.
    closed.fd = -1;
    auto r =
        kb::download_model(h.sink, h.data, "base.en", {"http://127.0.0.1:" + std::to_string(closed.port), "owner"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Couldn't download the speech model. Check your internet connection and try again.");
  }
  {  // unknown ids never reach the network
    Hub h;
    // No server was started, so a request would fail with the connection error; getting this text
    // means the id was checked first.
    EXPECT_EQ(kb::download_model(h.sink, h.data, "BASE.EN", h.hub()).error(), "unknown model BASE.EN");
  }
}

TEST(ModelDownload, WithoutALengthTheBodyIsTakenAsItEnds) {
  Hub h;
  // 2.5 MiB: two full MiB steps and a rest too small for a third.
  const std::size_t size = 2 * 1048576 + 524288;
  h.server.server.Get("/owner/whisper.cpp/resolve/main/ggml-base.en.bin", [size](const httplib::Request&,
                                                                                 httplib::Response& res) {
    // Chunked transfer carries no total length, so the client learns the end from the closing
    // chunk that done() sends.
    res.set_chunked_content_provider("application/octet-stream", [size](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= size) {
        sink.done();
        return true;
      }
      // Built anew for each piece, which works because the same size gives the same bytes.
      auto body = model_body(size);
      std::size_t n = std::min<std::size_t>(65536, size - offset);
      sink.write(body.data() + offset, n);
      return true;
    });
  });
  h.server.start();
  auto done = kb::download_model(h.sink, h.data, "base.en", h.hub());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(fs::file_size(h.models / "ggml-base.en.bin"), size);
  auto events = h.progress();
  ASSERT_EQ(events.size(), 2u);  // after the first and the second MiB; none at the unknown end
  // With no stated length the total is null, not 0 or the bytes so far.
  for (const auto& e : events) EXPECT_TRUE(e["total"].is_null());
}

// The hub's answer without a stated length: 200, the body, then the connection closes.
std::expected<void, std::string> download_unstated(Hub& h, const std::string& body) {
  // With neither a length nor chunks, the closing of the connection is the one sign that the body
  // has ended. A cut-off body looks complete to the client, so the check of the content has to
  // find the damage.
  kb::test::SilentServer raw;
  std::thread peer([&] {
    int c = ::accept(raw.fd, nullptr, nullptr);
    char request[4096];
    (void)::read(c, request, sizeof request);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  });
  auto r = kb::download_model(h.sink, h.data, "base.en", {"http://127.0.0.1:" + std::to_string(raw.port), "owner"});
  // The thread uses raw and body by reference, so it has to end before this function returns.
  peer.join();
  return r;
}

TEST(ModelDownload, WithoutALengthOnlyASoundModelIsInstalled) {
  const std::string model = model_body(kb::test::kMinSpeechModelBytes);
  std::string bad_type = model;
  // Changes the type field of the first tensor and leaves the length as it was, so the damage
  // shows just when the tensor entries are read.
  bad_type[kb::test::first_tensor_type_offset(model)] = 99;
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // The cuts are chosen to end in different parts of the file, as the error names the part being
  // read. The last case is an undamaged file of a type the recogniser can't run, and so gets a
  // different sentence.
  const Case cases[] = {
      {"the hub's short body", model.substr(0, 1000),
       "model download failed: the file is damaged (the file ends inside the mel filters)"},
      // Too short to hold the magic: no model file at all, like any other body.
      {"an empty body", "", "model download failed: not a speech model file"},
      {"three bytes", "lmg", "model download failed: not a speech model file"},
      {"magic only", "lmgg", "model download failed: the file is damaged (the file ends inside the hyper-parameters)"},
      {"truncated header", model.substr(0, 30),
       "model download failed: the file is damaged (the file ends inside the hyper-parameters)"},
      {"bad tensor type", bad_type,
       "model download failed: the file is damaged (tensor \"encoder.positional_embedding\" has the unknown type 99)"},
      {"wrong size", model.substr(0, model.size() - 1),
       "model download failed: the file is damaged (the file ends inside tensor "
       "\"decoder.blocks.0.cross_attn.out.bias\")"},
      {"32-bit floats", kb::test::random_speech_model(0),
       "model download failed: the file uses a format this version can't run (the recogniser cannot run file type 0 "
       "(32-bit floats))"},
  };
  for (const auto& c : cases) {
    // A new Hub per case, so a leftover can't be blamed on the wrong body.
    Hub h;
    auto r = download_unstated(h, c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_FALSE(has_partial(h.models)) << c.what;
    EXPECT_FALSE(fs::exists(h.models / "ggml-base.en.bin")) << c.what;
  }
  Hub h;
  // The same route with the whole model succeeds, so the refusals above come from the content and
  // not from the missing length.
  auto r = download_unstated(h, model);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(kb::test::read_file(h.models / "ggml-base.en.bin"), model);
}

// The hub's answer head with `length` stated; the body is `body`, then the connection stays
// open until the client has gone.
std::expected<void, std::string> download_stated(Hub& h, std::uint64_t length, const std::string& body) {
  kb::test::SilentServer raw;
  std::thread peer([&] {
    int c = ::accept(raw.fd, nullptr, nullptr);
    char request[4096];
    (void)::read(c, request, sizeof request);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
    (void)::write(c, answer.data(), answer.size());
    // A body shorter than stated is followed by a half-close: the client sees the end of the data,
    // while this side reads on until the client has closed too.
    if (body.size() < length) {
      ::shutdown(c, SHUT_WR);
      // read gives 0 once the client has closed, or a negative value on an error; both end the
      // loop.
      while (::read(c, request, sizeof request) > 0) {
      }
    }
    ::close(c);
  });
  auto r = kb::download_model(h.sink, h.data, "base.en", {"http://127.0.0.1:" + std::to_string(raw.port), "owner"});
  peer.join();
  return r;
}

TEST(ModelDownload, TheBodyIsLimitedToTheModelsSize) {
  const kb::WhisperModel base_en = *kb::whisper_model_by_id("base.en");
  // The catalogue's size_mb is turned into the largest body a download may have.
  const std::uint64_t limit = kb::model_download_limit(base_en);
  // The catalogue rounds to whole megabytes; the margin also covers a size read as MiB.
  for (const auto& model : kb::kWhisperModels)
    EXPECT_GE(kb::model_download_limit(model), std::uint64_t{model.size_mb} * 1048576) << model.id;
  // That is 148,000,000 plus a tenth. Read as MiB, 148 would be 155,189,248, which still fits.
  EXPECT_EQ(limit, 162800000u);

  {  // a stated length past the limit: refused on the head, nothing written
    Hub h;
    auto r = download_stated(h, limit + 1, "lmgg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "model download failed: the server sent more than the model's 148 MB");
    // Not one event: the stated length alone was enough to refuse.
    EXPECT_TRUE(h.sink.events().empty());
    EXPECT_FALSE(has_partial(h.models));
  }
  {  // exactly the limit is taken (this one then ends early)
    Hub h;
    // The limit itself is allowed, so this attempt gets as far as the body and fails for its 4
    // bytes instead.
    auto r = download_stated(h, limit, "lmgg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "model download incomplete (4 of 162800000 bytes)");
    EXPECT_FALSE(has_partial(h.models));
  }
  {  // an endless body without a stated length stops at the limit and leaves nothing behind
    Hub h;
    // Atomic because the server's thread adds to it while the test reads it.
    std::atomic<std::uint64_t> sent = 0;
    h.server.server.Get(
        "/owner/whisper.cpp/resolve/main/ggml-base.en.bin", [&](const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            // One MiB of a letter that doesn't make a model, sent again and again. The expected
            // error is about the size, so the limit acts before the content is checked.
            static const std::string piece(1 << 20, 'z');
            sent += piece.size();
            // write returns false once the client has hung up, and that ends the otherwise endless
            // body.
            return sink.write(piece.data(), piece.size());
          });
        });
    h.server.start();
    auto r = kb::download_model(h.sink, h.data, "base.en", h.hub());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "model download failed: the server sent more than the model's 148 MB");
    // The server must have sent more than the limit before the client could notice the excess.
    EXPECT_GT(sent.load(), limit);
    EXPECT_TRUE(fs::is_empty(h.models));
  }
}

// A models folder on a 2 MiB file system of its own (a private mount namespace; skipped where
// none can be made): the full disk is named, and the partial file goes so the disk is free again.
TEST(ModelDownload, AFullDiskSaysSoAndFreesTheSpace) {
  TempDir home;
  kb::test::FakeServer server;
  server.server.Get("/owner/whisper.cpp/resolve/main/ggml-base.en.bin",
                    [](const httplib::Request&, httplib::Response& res) {
                      // 8 MiB can't fit on the 2 MiB file system, so the disk fills in the middle
                      // of the download.
                      res.set_content_provider(8 * 1048576, "application/octet-stream",
                                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                 // Static, so that the 8 MiB are built once and not
                                                 // for each piece of 64 KiB.
                                                 static const std::string body = model_body(8 * 1048576);
                                                 std::size_t n = std::min<std::size_t>(65536, body.size() - offset);
                                                 return sink.write(body.data() + offset, n);
                                               });
                    });
  server.start();
  // The small file system is mounted over this folder, so it must exist beforehand; the data
  // folder then comes to lie inside the mount.
  const fs::path share = home / ".local" / "share";
  fs::create_directories(share);
  const fs::path models = kb::test::data_dir_for_home(home.path()) / "models";
  // The first argument is the mount point; after shift the rest is the kb-call command line. The
  // folder is listed inside the script because the mount is gone when its namespace ends.
  const std::string script =
      "mount -t tmpfs -o size=2m kb-full \"$1\" || exit 77\n"
      "shift\n"
      "\"$@\"\n"
      "printf 'left:%s\\n' \"$(ls -A \"$MODELS\")\"\n";
  auto r = kb::test::run({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh", share.string(),
                          KB_CALL_PATH, "download_model", R"({"id":"base.en"})"},
                         {{"HOME", home.path().string()},
                          {"XDG_DATA_HOME", std::nullopt},
                          {"NO_COLOR", "1"},
                          {"MODELS", models.string()},
                          {kb::kModelHubOriginVariable, server.base()},
                          {kb::kModelHubOwnerVariable, "owner"}});
  // The script ends with printf, so a failed download still gives status 0. Another status means
  // that the namespace or the mount could not be made.
  if (r.status != 0) GTEST_SKIP() << "no private mount: " << r.err;
  EXPECT_NE(
      r.out.find(R"({"error":"There isn't enough free space for the speech model (Base (English, fast), 148 MB). )"
                 R"(Free up some space and try again."})"
                 "\n"),
      std::string::npos)
      << r.out;
  // The line break straight after the colon means that ls found nothing in the models folder.
  EXPECT_NE(r.out.find("left:\n"), std::string::npos) << r.out;
}

TEST(ModelDownload, ADamagedModelIsNotInstalledAndIsFetchedAgain) {
  Hub h;
  const std::string model = model_body(kb::test::kMinSpeechModelBytes);
  h.serve(model);
  fs::create_directories(h.models);
  // A file of the right name, cut to its first 1000 bytes.
  kb::test::write_file(h.models / "ggml-base.en.bin", model.substr(0, 1000));
  // base.en is the first entry of the catalogue, hence index 0.
  auto installed = [&] { return (*kb::list_models(h.data))[0]["installed"].get<bool>(); };
  EXPECT_FALSE(installed());
  auto done = kb::download_model(h.sink, h.data, "base.en", h.hub());
  ASSERT_TRUE(done) << done.error();
  // One request shows that the damaged file wasn't taken for an installed model, which would have
  // ended the call without a download.
  EXPECT_EQ(h.requests, 1);
  EXPECT_EQ(kb::test::read_file(h.models / "ggml-base.en.bin"), model);
  EXPECT_TRUE(installed());
}

// Two downloads of one model at once, from two windows or twice from one: the second waits for
// the first (and says so), then answers as it ends; the hub sees one download and the folder
// holds one model and nothing else.
TEST(ModelDownload, TwoDownloadsOfOneModelAtOnceMakeOne) {
  const std::string body = model_body(kb::test::kMinSpeechModelBytes);
  const std::string args = R"({"id":"base.en"})";
  // The event of a call that waits for another: 0 bytes and no total, as it has no download of its
  // own to report.
  const std::string waiting = R"({"event":"model://progress","payload":{"id":"base.en","downloaded":0,"total":null}})";
  struct Way {
    const char* what;
    std::function<std::string(const fs::path& home, const std::map<std::string, std::optional<std::string>>& env)>
        run;  // the output of every call
  };
  const Way ways[] = {
      {"two processes",
       [&](const fs::path& home, const auto& env) {
         auto first = std::async(std::launch::async, [&] {
           return kb::test::kb_call(home, {"download_model", args}, env);
         });
         // Gives the first process time to begin its download, so that the second is the one that
         // waits.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         auto second = kb::test::kb_call(home, {"download_model", args}, env);
         // Collected after the second call has returned, so the two really overlap.
         auto one = first.get();
         EXPECT_EQ(one.status, 0) << one.out << one.err;
         EXPECT_EQ(second.status, 0) << second.out << second.err;
         EXPECT_TRUE(one.out.ends_with("{\"ok\":null}\n")) << one.out;
         EXPECT_TRUE(second.out.ends_with("{\"ok\":null}\n")) << second.out;
         return one.out + second.out;
       }},
      {"two calls in one process",
       [&](const fs::path& home, const auto& env) {
         // Both calls run in one kb-call process, so waiting must also work between calls that
         // share a process, not just between processes. Their answers differ in form: one line
         // carries a then key, the other is a plain ok.
         auto r = kb::test::kb_call(home, {"download_model", args, "--then", "200", "download_model", args}, env);
         EXPECT_EQ(r.status, 0) << r.out << r.err;
         EXPECT_NE(r.out.find("{\"then\":\"download_model\",\"ok\":null}\n"), std::string::npos) << r.out;
         EXPECT_TRUE(r.out.ends_with("{\"ok\":null}\n")) << r.out;
         return r.out;
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    TempDir home;
    kb::test::FakeServer server;
    // Counted on the server's thread and read by the test.
    std::atomic<int> requests = 0;
    // About two seconds for the whole body, so the second call comes while the first downloads.
    server.server.Get("/tester/whisper.cpp/resolve/main/ggml-base.en.bin",
                      [&](const httplib::Request&, httplib::Response& res) {
                        ++requests;
                        res.set_content_provider(body.size(), "application/octet-stream",
                                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                                   // 16 KiB after each pause of 100 ms; the last piece
                                                   // takes what is left.
                                                   std::size_t n = std::min<std::size_t>(16384, body.size() - offset);
                                                   return sink.write(body.data() + offset, n);
                                                 });
                      });
    server.start();
    const std::map<std::string, std::optional<std::string>> env{{kb::kModelHubOriginVariable, server.base()},
                                                                {kb::kModelHubOwnerVariable, "tester"}};
    const std::string out = way.run(home.path(), env);
    // The second call has found the model installed by the first and sent no request.
    EXPECT_EQ(requests.load(), 1);
    EXPECT_NE(out.find(waiting), std::string::npos) << out;
    const fs::path models = kb::test::data_dir_for_home(home.path()) / "models";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(models)) names.push_back(e.path().filename().string());
    // Comparing the whole list also rules out partial files and whatever the waiting might have
    // left in this folder.
    EXPECT_EQ(names, std::vector<std::string>{"ggml-base.en.bin"});
    EXPECT_EQ(kb::test::read_file(models / "ggml-base.en.bin"), body);
  }
}

// What killed downloads of a model left goes with the next download of that model; other
// models' partial files and what is not a file stay.
TEST(ModelDownload, ANewDownloadClearsWhatKilledOnesOfTheModelLeft) {
  Hub h;
  const std::string model = model_body(kb::test::kMinSpeechModelBytes);
  h.serve(model);
  // A folder whose name looks like a partial file of this model. Clearing must pass over it, as it
  // isn't a file.
  fs::create_directories(h.models / ".ggml-base.en.bin.9-0.part");
  // The first two names belong to base.en, one plain and one hidden with numbers in it. The third
  // belongs to the model base, so a match on ggml-base alone would delete too much.
  for (const char* name : {"ggml-base.en.bin.part", ".ggml-base.en.bin.123-4.part", ".ggml-base.bin.123-5.part"})
    kb::test::write_file(h.models / name, "partial");
  auto done = kb::download_model(h.sink, h.data, "base.en", h.hub());
  ASSERT_TRUE(done) << done.error();
  // A set, because a directory is listed in no fixed order.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(h.models)) names.insert(e.path().filename().string());
  EXPECT_EQ(names,
            (std::set<std::string>{"ggml-base.en.bin", ".ggml-base.bin.123-5.part", ".ggml-base.en.bin.9-0.part"}));
}

TEST(ModelDownload, CommandThroughKbCallInstallsWithEvents) {
  TempDir home;
  kb::test::FakeServer server;
  // Exactly 1 MiB doesn't set off the event between, which needs more than 1 MiB since the last
  // one.
  const std::size_t size = 1048576;  // one event: at the stated end
  server.server.Get("/tester/whisper.cpp/resolve/main/ggml-small.bin",
                    [&](const httplib::Request&, httplib::Response& res) {
                      res.set_content(model_body(size), "application/octet-stream");
                    });
  server.start();
  std::map<std::string, std::optional<std::string>> env{{kb::kModelHubOriginVariable, server.base()},
                                                        {kb::kModelHubOwnerVariable, "tester"}};
  auto r = kb::test::kb_call(home.path(), {"download_model", R"({"id":"small"})"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The whole output is compared: one event line, then the answer, and nothing else.
  EXPECT_EQ(r.out, R"({"event":"model://progress","payload":{"id":"small","downloaded":1048576,"total":1048576}})"
                   "\n"
                   R"({"ok":null})"
                   "\n");
  auto data = kb::test::data_dir_for_home(home.path());
  EXPECT_EQ(fs::file_size(data / "models" / "ggml-small.bin"), size);
  auto listed = kb::test::kb_call(home.path(), {"list_models"}, env);
  // Index 3 is small in the catalogue's order. The listing runs in a new process, so it reads the
  // state from the disk.
  EXPECT_EQ(Json::parse(listed.out)["ok"][3]["installed"], true);
  auto bad = kb::test::kb_call(home.path(), {"download_model", R"({"id":3})"}, env);
  EXPECT_EQ(Json::parse(bad.out)["error"],
            "invalid args `id` for command `download_model`: invalid type: integer `3`, expected a string");
}

}  // namespace
