// The one download road against a loopback server: what arrives, what it reports, and that a
// failed download leaves nothing at its destination.
#include "core/net/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "core/util/sha256.hpp"
#include "support/fake_http.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = kb::net::DownloadError::Kind;

std::string body_of(std::size_t size) {
  std::string out(size, '\0');
  // Letters repeat every 26 bytes, so lost, repeated or shifted pieces usually change the text and
  // not just its length.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

const std::string kBody = body_of(200000);

std::string hex_sha256(const std::string& bytes) { return kb::hex_prefix(kb::sha256(bytes)); }

// Registers the routes and then starts the server, so a constructed Site is ready for requests.
// Handlers run on the server's side and read only the shared constant body.
struct Site {
  kb::test::FakeServer server;
  Site() {
    server.server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/octet-stream");
    });
    server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
    });
    // States 5000 bytes, sends 3000 and closes cleanly.
    server.server.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(5000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The provider is called again from offset 3000 because 5000
                                 // bytes were promised. Returning false there ends the transfer
                                 // early.
                                 if (offset > 0) return false;
                                 sink.write(kBody.data(), 3000);
                                 return true;
                               });
    });
    // States 5 bytes beside a chunked body of 3000, which the client reads to its end.
    server.server.Get("/longer", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Length", "5");
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        // Pieces go out at offsets 0, 1000 and 2000; the call at 3000 sends nothing and marks the
        // end of the chunked body.
        if (offset >= 3000) {
          sink.done();
          return true;
        }
        sink.write(kBody.data() + offset, 1000);
        return true;
      });
    });
    // No stated length: the limit can only be seen as the bytes arrive.
    server.server.Get("/unstated", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 3000) {
          sink.done();
          return true;
        }
        sink.write(kBody.data() + offset, 1000);
        return true;
      });
    });
    // Starting comes after the last route, so no request can meet a half-filled table.
    server.start();
  }
};

// Runs each row against a fresh server-side request and an empty folder, then compares the kind
// and text of the error and looks for leftovers at the destination.
TEST(Download, FailuresAreTheirKindAndLeaveNothingAtTheDestination) {
  Site site;
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t limit;
    std::optional<std::string> sha256;
    bool cancel_after_first_piece;
    bool keep_interrupted;
    Kind kind;
    std::string text;
  };
  // The largest 64-bit value serves as no limit, which keeps the size check out of rows that test
  // something else.
  const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  // The limits are chosen to be crossed: 200000 bytes against 199999 is known from the stated
  // length, while the unstated body of 3000 passes 2500 only during its third 1000-byte piece.
  const Case cases[] = {
      {"stated length past the limit", "/file", kBody.size() - 1, std::nullopt, false, false, Kind::too_large,
       "the download is larger than 199999 bytes"},
      {"unstated body past the limit", "/unstated", 2500, std::nullopt, false, false, Kind::too_large,
       "the download is larger than 2500 bytes"},
      {"a digest that differs", "/file", none, hex_sha256(kBody + "x"), false, false, Kind::checksum,
       "the download does not match its checksum"},
      {"cancelled part-way", "/file", none, std::nullopt, true, false, Kind::cancelled, "the download was cancelled"},
      // A clean close is the answer's own fault, never kept as a broken transfer.
      {"short body against the stated length", "/short", none, std::nullopt, false, true, Kind::incomplete,
       "download incomplete (3000 of 5000 bytes)"},
      // More than announced is not the announced file, however little the limit is.
      {"a body longer than its stated length", "/longer", none, std::nullopt, false, true, Kind::excess,
       "the server sent more than the 5 bytes it announced"},
      {"an error status", "/missing", none, std::nullopt, false, false, Kind::status, "HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so a file left by one case cannot affect the check of the next.
    kb::test::TempDir dir;
    std::stop_source stop;
    kb::net::DownloadOptions params;
    params.url = site.server.url(c.path);
    params.root = dir.path();
    params.destination = dir / "file.part";
    params.limit = c.limit;
    params.sha256 = c.sha256;
    params.cancel = stop.get_token();
    params.keep_interrupted = c.keep_interrupted;
    int pieces = 0;
    // The stop is requested from inside the callback, on the first piece, which makes the moment
    // of cancelling exact without any timing. The lambda holds references to locals that outlive
    // the download call.
    params.on_piece = [&](std::string_view) {
      ++pieces;
      if (c.cancel_after_first_piece) stop.request_stop();
    };
    auto got = kb::net::download(params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text, c.text);
    // symlink_status does not follow links, so even a dangling link at the destination would count
    // as something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "file.part")));
    if (c.cancel_after_first_piece) {
      // The body is large enough to need more than one piece, so a count of 1 shows that the
      // cancel took effect before the next was handed over.
      EXPECT_EQ(pieces, 1);
    }
    if (c.kind == Kind::status) {
      EXPECT_EQ(got.error().status, 404);
      // The 404 answer has a body of its own, "no such file", which must not reach the caller as
      // if it were the file.
      EXPECT_EQ(pieces, 0);
    }
  }
}

TEST(Download, TheBodyArrivesWholeWithItsProgressInFileOrMemory) {
  Site site;
  kb::test::TempDir dir;
  const fs::path outside = dir / "outside";
  kb::test::write_file(outside, "keep me");
  fs::create_directory(dir / "data");
  // A link planted at the destination is replaced by the download's own file.
  fs::create_symlink(outside, dir / "data" / "file.part");
  // The file round comes first and meets the planted link. The second round leaves root and
  // destination unset, which makes the download return the body in memory.
  for (bool to_file : {true, false}) {
    SCOPED_TRACE(to_file ? "file" : "memory");
    kb::net::DownloadOptions params;
    params.url = site.server.url("/file");
    if (to_file) {
      params.root = dir / "data";
      params.destination = dir / "data" / "file.part";
    }
    params.sha256 = hex_sha256(kBody);
    std::vector<std::optional<std::uint64_t>> starts;
    std::vector<std::uint64_t> received;
    std::string pieces;
    // The first report comes with the head, each later one after a piece.
    params.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
      if (starts.empty()) {
        EXPECT_EQ(done, 0u);
        starts.push_back(total);
        return;
      }
      EXPECT_EQ(total, kBody.size());
      received.push_back(done);
    };
    params.on_piece = [&](std::string_view piece) { pieces += piece; };
    auto got = kb::net::download(params);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->received, kBody.size());
    // Holds one entry, the stated length, so the total was already known before any byte arrived.
    EXPECT_EQ(starts, (std::vector<std::optional<std::uint64_t>>{kBody.size()}));
    EXPECT_EQ(pieces, kBody);
    ASSERT_FALSE(received.empty());
    // Strictly rising counts rule out a repeated report; the last must equal the whole size.
    for (std::size_t i = 1; i < received.size(); ++i) EXPECT_LT(received[i - 1], received[i]);
    EXPECT_EQ(received.back(), kBody.size());
    if (to_file) {
      EXPECT_TRUE(got->body.empty());
      // Checked without following links, since a surviving link to a regular file would otherwise
      // pass too.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "data" / "file.part")));
      EXPECT_EQ(kb::test::read_file(dir / "data" / "file.part"), kBody);
    } else {
      EXPECT_EQ(got->body, kBody);
    }
  }
  // Had the download written through the link, this file would now hold the downloaded body.
  EXPECT_EQ(kb::test::read_file(outside), "keep me");
}

TEST(Download, ACancelEndsAWaitForBytesThatNeverCome) {
  kb::test::SilentServer silent;
  kb::test::TempDir dir;
  std::stop_source stop;
  kb::net::DownloadOptions params;
  params.url = "http://127.0.0.1:" + std::to_string(silent.port) + "/file";
  params.root = dir.path();
  params.destination = dir / "file.part";
  params.cancel = stop.get_token();
  // The download blocks this thread, so the stop has to come from another one. The 200 ms give the
  // request time to get under way before it is cancelled.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto got = kb::net::download(params);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::cancelled);
  // A generous bound on a cancel that comes after 200 ms; it separates a prompt end from waiting
  // out a long timeout, even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(fs::exists(dir / "file.part"));
}

}  // namespace

namespace {

// One failure, as each caller words it: the caller's text for its kind, or `other`.
TEST(DownloadWording, TheCallersTextForTheKindWithTheFailuresDetails) {
  auto failure = [](Kind kind, std::string text) {
    kb::net::DownloadError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  };
  // Builds a failure with two descriptions of the same fault: the client's detailed message, also
  // used as the error's text, and a short plain one. The kind decides whether it counts as having
  // no connection.
  auto exchange = [&](kb::net::HttpError::Kind kind) {
    auto e = failure(Kind::http, "Failed to connect to 127.0.0.1 port 9: Connection refused");
    e.http = kb::net::HttpError{kind, e.text, "Couldn't connect to server", std::nullopt};
    return e;
  };
  auto refused = failure(Kind::status, "HTTP 404 Not Found");
  refused.status = 404;
  auto short_body = failure(Kind::incomplete, "download incomplete (3 of 5 bytes)");
  short_body.received = 3;
  short_body.total = 5;
  // A value that looks like a name is not read again.
  auto odd = failure(Kind::write, "disk {total} failed");
  odd.total = 9;
  auto full = failure(Kind::write, "No space left on device (os error 28)");
  full.no_space = true;
  // {status} expands to the code with its phrase, "404 Not Found", although the error's status
  // field holds just the number 404.
  const kb::net::DownloadWording wording{.other = "failed: {text}",
                                         .status = "the server answered {status}",
                                         .incomplete = "only {received} of {total} bytes",
                                         .offline = "offline",
                                         .no_space = "the disk is full"};
  struct Case {
    const char* what;
    kb::net::DownloadError error;
    kb::net::DownloadWording wording;
    std::string text;
  };
  // The cases also fix precedence: a full disk is a write failure, yet its own wording wins over
  // the general one. With plain set, {text} becomes the short description, and an empty wording
  // yields the error's text unchanged.
  const Case cases[] = {
      {"a kind without a text of its own", failure(Kind::excess, "too much"), wording, "failed: too much"},
      {"a refused status", refused, wording, "the server answered 404 Not Found"},
      {"a short body", short_body, wording, "only 3 of 5 bytes"},
      {"no connection", exchange(kb::net::HttpError::Kind::connect), wording, "offline"},
      {"a broken exchange: the client's message", exchange(kb::net::HttpError::Kind::transfer), wording,
       "failed: Failed to connect to 127.0.0.1 port 9: Connection refused"},
      {"a broken exchange: the client's plain description",
       exchange(kb::net::HttpError::Kind::transfer),
       {.other = "failed: {text}", .plain = true},
       "failed: Couldn't connect to server"},
      {"a full disk before the kind's text", full, wording, "the disk is full"},
      {"the download's own text, once", odd, wording, "failed: disk {total} failed"},
      {"no wording at all", refused, {}, "HTTP 404 Not Found"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::net::download_failure_text(c.error, c.wording), c.text) << c.what;
}

}  // namespace
