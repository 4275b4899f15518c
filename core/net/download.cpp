#include "core/net/download.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/util/files.hpp"
#include "core/util/sha256.hpp"
#include "core/util/text.hpp"

namespace kb::net {

namespace fs = std::filesystem;

namespace {

using Kind = DownloadError::Kind;

// The file being written; closed on every path.
class OpenFile {
 public:
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  void adopt(int fd) { fd_ = fd; }
  int get() const { return fd_; }
  // Everything written reaches the disk before the caller checks the file or renames it.
  std::expected<void, std::string> finish() {
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(text::os_error(err));
    }
    if (::close(fd) != 0) return std::unexpected(text::os_error(errno));
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// What the network or the disk broke off, as opposed to what the answer itself was wrong in.
bool interrupted(Kind kind) { return kind == Kind::http || kind == Kind::write || kind == Kind::finish; }

}  // namespace

std::optional<std::uint64_t> content_length(const HttpResponse& head) {
  const std::string* value = head.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

std::string download_failure_text(const DownloadError& error, const DownloadWording& wording) {
  using Text = std::optional<std::string> DownloadWording::*;
  static constexpr std::pair<Kind, Text> kTexts[] = {
      {Kind::status, &DownloadWording::status},
      {Kind::too_large, &DownloadWording::too_large},
      {Kind::cancelled, &DownloadWording::cancelled},
      {Kind::checksum, &DownloadWording::checksum},
      {Kind::incomplete, &DownloadWording::incomplete},
      {Kind::excess, &DownloadWording::excess},
      {Kind::open, &DownloadWording::open},
      {Kind::write, &DownloadWording::write},
      {Kind::finish, &DownloadWording::finish},
  };
  const std::optional<std::string>* own = nullptr;
  for (const auto& [kind, text] : kTexts)
    if (kind == error.kind) own = &(wording.*text);
  if (error.kind == Kind::http && error.http &&
      (error.http->kind == HttpError::Kind::connect || error.http->kind == HttpError::Kind::timeout))
    own = &wording.offline;
  if (error.no_space && wording.no_space) own = &wording.no_space;
  const std::string& format = own && *own ? **own : wording.other;
  std::string text = error.text;
  if (error.http)
    text = wording.plain && !error.http->description.empty() ? error.http->description : error.http->message;
  const std::pair<std::string_view, std::string> values[] = {
      {"{text}", text},
      {"{status}", error.status ? status_text(*error.status) : std::string()},
      {"{received}", std::to_string(error.received)},
      {"{total}", error.total ? std::to_string(*error.total) : std::string()},
  };
  // One pass, so nothing a value brings in is read as a name.
  std::string out;
  for (std::size_t at = 0; at < format.size();) {
    auto named = std::find_if(std::begin(values), std::end(values),
                              [&](const auto& v) { return std::string_view(format).substr(at).starts_with(v.first); });
    if (named == std::end(values)) {
      out += format[at++];
    } else {
      out += named->second;
      at += named->first.size();
    }
  }
  return out;
}

namespace {

// One download's state as its answer arrives: the head, the pieces, then the outcome of the
// exchange, each a step of its own.
class Receiver {
 public:
  explicit Receiver(const DownloadOptions& options) : options_(options), to_file_(!options.destination.empty()) {
    if (options.sha256) digest_.emplace();
  }

  // The answer's head: its status, its stated length, then the file.
  bool head(const HttpResponse& head) {
    started_ = true;
    out_.status = head.status;
    if (!accepted(head.status)) return refuse_status(head.status);
    out_.total = content_length(head);
    if (out_.total && *out_.total > options_.limit) return too_large();
    if (!make_file()) return false;
    // The stated length is only a hint: never reserve past the limit on its word.
    if (!to_file_ && out_.total) out_.body.reserve(static_cast<std::size_t>(std::min(*out_.total, options_.limit)));
    if (options_.progress) options_.progress(0, out_.total);
    return true;
  }

  bool piece(std::string_view piece) {
    if (options_.cancel.stop_requested()) return cancelled();
    // Whatever comes past the stated length is not the announced file.
    if (out_.total && piece.size() > *out_.total - out_.received)
      return stop(Kind::excess, fmt::format("the server sent more than the {} bytes it announced", *out_.total));
    if (piece.size() > options_.limit - out_.received) return too_large();
    if (digest_) digest_->update(piece);
    if (to_file_) {
      if (auto written = files::write_all(file_.get(), piece); !written) return stop(Kind::write, written.error());
    } else {
      out_.body.append(piece);
    }
    out_.received += piece.size();
    if (options_.on_piece) options_.on_piece(piece);
    if (options_.progress) options_.progress(out_.received, out_.total);
    return true;
  }

  // The outcome once the exchange has ended, as it ended.
  std::expected<Downloaded, DownloadError> conclude(const std::expected<HttpResponse, HttpError>& sent) {
    // A stop request seen by the client while it waited for bytes.
    if (!failure_ && !sent && sent.error().kind == HttpError::Kind::aborted && options_.cancel.stop_requested())
      cancelled();
    if (failure_) return fail(std::move(*failure_));
    if (!sent) return fail(broken(sent.error()));
    out_.status = sent->status;
    if (!started_) {
      // An answer without a body: the head callback never ran.
      if (!accepted(sent->status)) {
        refuse_status(sent->status);
        return fail(std::move(*failure_));
      }
      out_.total = content_length(*sent);
      if (!make_file()) return fail(std::move(*failure_));
    }
    return finish();
  }

 private:
  // The whole body has arrived: on the disk, of the stated length and with its digest.
  std::expected<Downloaded, DownloadError> finish() {
    if (to_file_) {
      if (auto finished = file_.finish(); !finished) return fail(error(Kind::finish, finished.error()));
    }
    if (out_.total && out_.received != *out_.total) return fail(error(Kind::incomplete, short_text()));
    if (digest_ && hex_prefix(digest_->finish()) != *options_.sha256)
      return fail(error(Kind::checksum, "the download does not match its checksum"));
    return std::move(out_);
  }

  // A failed exchange: a clean close before the stated length is a short body, not a broken
  // transfer.
  DownloadError broken(const HttpError& e) const {
    auto out = error(e.kind == HttpError::Kind::incomplete && out_.total ? Kind::incomplete : Kind::http, e.message);
    if (out.kind == Kind::incomplete) out.text = short_text();
    out.http = e;
    return out;
  }

  std::string short_text() const {
    return fmt::format("download incomplete ({} of {} bytes)", out_.received, *out_.total);
  }

  DownloadError error(Kind kind, std::string text) const {
    DownloadError e;
    e.kind = kind;
    e.text = std::move(text);
    e.received = out_.received;
    e.total = out_.total;
    if (kind == Kind::open || kind == Kind::write || kind == Kind::finish) e.no_space = files::no_space(e.text);
    return e;
  }

  // Ends the transfer from our side, for `conclude` to report.
  bool stop(Kind kind, std::string text) {
    failure_ = error(kind, std::move(text));
    return false;
  }
  bool refuse_status(long status) {
    failure_ = error(Kind::status, fmt::format("HTTP {}", status_text(status)));
    failure_->status = status;
    return false;
  }
  bool too_large() {
    return stop(Kind::too_large, fmt::format("the download is larger than {} bytes", options_.limit));
  }
  bool cancelled() { return stop(Kind::cancelled, "the download was cancelled"); }

  bool accepted(long status) const {
    return options_.accept ? options_.accept(status) : status >= 200 && status <= 299;
  }

  bool make_file() {
    if (!to_file_) return true;
    auto opened = options_.folder ? options_.folder->create_file(options_.destination.string(), options_.mode)
                                  : files::create_file(options_.root, options_.destination, options_.mode);
    if (!opened) return stop(Kind::open, opened.error());
    file_.adopt(*opened);
    made_ = true;
    return true;
  }

  // Removes the file made for it, unless the caller keeps what an interrupted transfer left.
  std::expected<Downloaded, DownloadError> fail(DownloadError e) {
    file_.close();
    if (made_ && !(options_.keep_interrupted && interrupted(e.kind))) {
      if (options_.folder) (void)options_.folder->remove(options_.destination.string());
      else files::remove_quietly(options_.destination);
    }
    return std::unexpected(std::move(e));
  }

  const DownloadOptions& options_;
  const bool to_file_;
  Downloaded out_;
  OpenFile file_;
  bool made_ = false;
  bool started_ = false;
  std::optional<DownloadError> failure_;  // why we stopped the transfer ourselves
  std::optional<Sha256> digest_;
};

}  // namespace

std::expected<Downloaded, DownloadError> download(const DownloadOptions& options) {
  Receiver receiver(options);
  auto client = options.client ? options.client : make_client();
  auto sent = http_request(client, "GET", options.url)
                  .on_head([&](const HttpResponse& head) { return receiver.head(head); })
                  .on_data([&](std::string_view piece) { return receiver.piece(piece); })
                  .cancel(options.cancel)
                  .send();
  return receiver.conclude(sent);
}

}  // namespace kb::net
