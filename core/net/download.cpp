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

std::expected<Downloaded, DownloadError> download(const DownloadParams& params) {
  const bool to_file = !params.destination.empty();
  Downloaded out;
  OpenFile file;
  bool made = false;
  bool started = false;
  std::optional<DownloadError> failure;  // why we stopped the transfer ourselves
  std::optional<Sha256> digest;
  if (params.sha256) digest.emplace();

  auto error = [&](Kind kind, std::string text) {
    DownloadError e;
    e.kind = kind;
    e.text = std::move(text);
    e.received = out.received;
    e.total = out.total;
    if (kind == Kind::open || kind == Kind::write || kind == Kind::finish) e.no_space = files::no_space(e.text);
    return e;
  };
  auto stop = [&](Kind kind, std::string text) {
    failure = error(kind, std::move(text));
    return false;
  };
  auto accepted = [&](long status) { return params.accept ? params.accept(status) : status >= 200 && status <= 299; };
  auto refuse_status = [&](long status) {
    failure = error(Kind::status, fmt::format("HTTP {}", status_text(status)));
    failure->status = status;
    return false;
  };
  auto too_large = [&] {
    return stop(Kind::too_large, fmt::format("the download is larger than {} bytes", params.limit));
  };
  auto cancelled = [&] { return stop(Kind::cancelled, "the download was cancelled"); };
  auto make_file = [&] {
    if (!to_file) return true;
    auto opened = params.folder ? params.folder->create_file(params.destination.string(), params.mode)
                                : files::create_file(params.root, params.destination, params.mode);
    if (!opened) return stop(Kind::open, opened.error());
    file.adopt(*opened);
    made = true;
    return true;
  };

  auto on_head = [&](const HttpResponse& head) {
    started = true;
    out.status = head.status;
    if (!accepted(head.status)) return refuse_status(head.status);
    out.total = content_length(head);
    if (out.total && *out.total > params.limit) return too_large();
    if (!make_file()) return false;
    // The stated length is only a hint: never reserve past the limit on its word.
    if (!to_file && out.total) out.body.reserve(static_cast<std::size_t>(std::min(*out.total, params.limit)));
    if (params.progress) params.progress(0, out.total);
    return true;
  };
  auto on_data = [&](std::string_view piece) {
    if (params.cancel.stop_requested()) return cancelled();
    // Whatever comes past the stated length is not the announced file.
    if (out.total && piece.size() > *out.total - out.received)
      return stop(Kind::excess, fmt::format("the server sent more than the {} bytes it announced", *out.total));
    if (piece.size() > params.limit - out.received) return too_large();
    if (digest) digest->update(piece);
    if (to_file) {
      if (auto written = files::write_all(file.get(), piece); !written) return stop(Kind::write, written.error());
    } else {
      out.body.append(piece);
    }
    out.received += piece.size();
    if (params.on_piece) params.on_piece(piece);
    if (params.progress) params.progress(out.received, out.total);
    return true;
  };

  auto client = params.client ? params.client : make_client();
  auto sent = http_request(client, "GET", params.url).on_head(on_head).on_data(on_data).cancel(params.cancel).send();

  auto fail = [&](DownloadError e) -> std::expected<Downloaded, DownloadError> {
    file.close();
    if (made && !(params.keep_interrupted && interrupted(e.kind))) {
      if (params.folder) (void)params.folder->remove(params.destination.string());
      else files::remove_quietly(params.destination);
    }
    return std::unexpected(std::move(e));
  };
  // A stop request seen by the client while it waited for bytes.
  if (!failure && !sent && sent.error().kind == HttpError::Kind::aborted && params.cancel.stop_requested()) cancelled();
  if (failure) return fail(std::move(*failure));
  if (!sent) {
    const HttpError& e = sent.error();
    // A clean close before the stated length is a short body, not a broken transfer.
    auto broken = error(e.kind == HttpError::Kind::incomplete && out.total ? Kind::incomplete : Kind::http, e.message);
    if (broken.kind == Kind::incomplete)
      broken.text = fmt::format("download incomplete ({} of {} bytes)", out.received, *out.total);
    broken.http = e;
    return fail(std::move(broken));
  }
  out.status = sent->status;
  if (!started) {
    // An answer without a body: the head callback never ran.
    if (!accepted(sent->status)) {
      refuse_status(sent->status);
      return fail(std::move(*failure));
    }
    out.total = content_length(*sent);
    if (!make_file()) return fail(std::move(*failure));
  }
  if (to_file) {
    if (auto finished = file.finish(); !finished) return fail(error(Kind::finish, finished.error()));
  }
  if (out.total && out.received != *out.total)
    return fail(error(Kind::incomplete, fmt::format("download incomplete ({} of {} bytes)", out.received, *out.total)));
  if (digest && hex_prefix(digest->finish()) != *params.sha256)
    return fail(error(Kind::checksum, "the download does not match its checksum"));
  return out;
}

}  // namespace kb::net
