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
#include "core/util/files.hpp"
#include "core/util/progress.hpp"

namespace kb::net {

struct DownloadOptions {
  std::string url;
  std::shared_ptr<HttpClient> client;  // none: a client with the default options
  // The file the body goes to, made with files::create_file below `root`: a planted link at the
  // name is replaced, never written through. It is made once the answer's head is accepted (an
  // answer without a body gives an empty file) and reaches the disk (fsync) before the download
  // answers. An empty `destination` keeps the body in memory instead.
  std::filesystem::path root;
  std::filesystem::path destination;
  // When set, `destination` is a name inside this held folder instead, made and removed through
  // its descriptor (`root` is then unused): the folder's path is never walked again.
  const files::Folder* folder = nullptr;
  unsigned mode = 0666;
  // The most bytes taken; a stated length above it ends the download before the body is read.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // Which final statuses carry the wanted body; any other ends the download.
  std::function<bool(long status)> accept = [](long status) { return status >= 200 && status <= 299; };
  // Lower-case hexadecimal; a body with any other digest is refused.
  std::optional<std::string> sha256;
  // Checked as the bytes arrive, and while waiting for them.
  std::stop_token cancel;
  // The bytes kept so far and the stated length: with 0 once the head is accepted (not for an
  // answer without a body), then after each piece.
  ByteProgress progress;
  // Each piece of the body once it has been kept, before its progress report.
  std::function<void(std::string_view piece)> on_piece;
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

// How one caller words a failed download: a text for each kind it words its own way, `other`
// for the rest. In a text "{text}" stands for the download's own text (for a failed exchange,
// the client's), "{status}" for the refused status ("404 Not Found"), "{received}" and
// "{total}" for the byte counts.
struct DownloadWording {
  std::string other = "{text}";
  std::optional<std::string> status;
  std::optional<std::string> too_large;
  std::optional<std::string> cancelled;
  std::optional<std::string> checksum;
  std::optional<std::string> incomplete;
  std::optional<std::string> excess;
  std::optional<std::string> open;
  std::optional<std::string> write;
  std::optional<std::string> finish;
  // An exchange whose connection could not be made or timed out.
  std::optional<std::string> offline;
  // A file that could not be made, written or synced on a full disk.
  std::optional<std::string> no_space;
  // The client's plain description in "{text}" (its detailed message names hosts and ports).
  bool plain = false;
};

// The text shown for a failed download, in the caller's words.
std::string download_failure_text(const DownloadError& error, const DownloadWording& wording);

struct Downloaded {
  long status = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::string body;  // only when kept in memory
};

// Performs the download on the calling thread (blocking).
std::expected<Downloaded, DownloadError> download(const DownloadOptions& options);

// The head's Content-Length as a number; none when it is missing or not plain decimal digits.
std::optional<std::uint64_t> content_length(const HttpResponse& head);

}  // namespace kb::net
