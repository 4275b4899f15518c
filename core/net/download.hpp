// The program's one download road: a GET on the one HTTP client whose body is streamed into a
// new file (or kept in memory), with a size limit, a cancel, progress and an optional SHA-256
// check. Speech models, the link tools and the updater's archives all come through it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/net/http.hpp"

namespace kb::net {

// After each piece of the body has been kept: the piece, the bytes so far and the stated length.
struct DownloadProgress {
  std::string_view piece;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

struct DownloadParams {
  std::string url;
  std::shared_ptr<HttpClient> client;  // none: a client with the default options
  // The file the body goes to, made with files::create_file below `root`: a planted link at the
  // name is replaced, never written through. It is made once the answer's head is accepted (an
  // answer without a body gives an empty file) and reaches the disk (fsync) before the download
  // answers. An empty `destination` keeps the body in memory instead.
  std::filesystem::path root;
  std::filesystem::path destination;
  unsigned mode = 0666;
  // The most bytes taken; a stated length above it ends the download before the body is read.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // Which final statuses carry the wanted body; any other ends the download.
  std::function<bool(long status)> accept = [](long status) { return status >= 200 && status <= 299; };
  // Lower-case hexadecimal; a body with any other digest is refused.
  std::optional<std::string> sha256;
  // Checked as the bytes arrive, and while waiting for them.
  std::stop_token cancel;
  // Once the head is accepted, before the first piece (not called for an answer without a body).
  std::function<void(std::optional<std::uint64_t> total)> on_start;
  std::function<void(const DownloadProgress&)> on_progress;
  // A transfer broken off by the network or the disk leaves what arrived in the file, for the
  // next attempt to overwrite; every other failure, and by default every failure, removes it.
  bool keep_interrupted = false;
};

struct DownloadError {
  enum class Kind {
    status,     // the answer's status was not accepted
    too_large,  // stated or received past the limit
    cancelled,
    checksum,    // the whole body arrived and its digest differs
    incomplete,  // the server closed cleanly before the stated length
    excess,      // more than the stated length arrived
    open,        // the file could not be made
    write,       // a piece could not be written
    finish,      // the file could not be synced or closed
    http,        // any other failure of the exchange
  };
  Kind kind = Kind::http;
  // A plain text for the kind: "HTTP 404 Not Found", "the download is larger than {limit}
  // bytes", "the download was cancelled", "the download does not match its checksum", "download
  // incomplete ({received} of {total} bytes)", "the server sent more than the {total} bytes it
  // announced", the operating system's text, or the client's detailed message.
  std::string text;
  // `open`, `write`, `finish`: the disk (or the user's share of it) is full.
  bool no_space = false;
  std::optional<long> status;     // `status`: the answer's status
  std::optional<HttpError> http;  // `http` and `incomplete`: the client's failure
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

struct Downloaded {
  long status = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::string body;  // only when kept in memory
};

// Performs the download on the calling thread (blocking).
std::expected<Downloaded, DownloadError> download(const DownloadParams& params);

// The head's Content-Length as a number; none when it is missing or not plain decimal digits.
std::optional<std::uint64_t> content_length(const HttpResponse& head);

}  // namespace kb::net
