#include "desktop/files/media_server.hpp"

#include <sys/random.h>

#include <algorithm>
#include <memory>

#include <httplib.h>

#include "core/util/log.hpp"

namespace kb {

namespace fs = std::filesystem;

std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

MediaServer::MediaServer(const FileScope& scope)
    : scope_(scope), token_(random_token()), server_(std::make_unique<httplib::Server>()) {
  // The path is already percent-decoded by the server; it is not decoded a second time.
  server_->Get(R"(/([0-9a-f]+)(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (req.matches[1].str() != token_) {
      res.status = 404;
      return;
    }
    std::string raw = req.matches[2].str();
    if (raw.find('\0') != std::string::npos) {
      res.status = 403;
      return;
    }
    // Opened through the scope: the bytes come from the very file it let through.
    auto opened = scope_.open(fs::path(raw));
    if (!opened) {
      res.status = opened.error() == ScopeRefusal::missing ? 404 : 403;
      return;
    }
    auto file = std::make_shared<ServedFile>(std::move(*opened));
    const std::uint64_t size = file->size();
    // A range wholly past the end is refused as HTTP says, with the size to ask within.
    auto range = parse_range(req.get_header_value("Range"), size);
    if (range.outcome == RangeOutcome::unsatisfiable) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // The server sizes its answer from the ranges it parsed, which keep an end past the file's
    // last byte: the answer would promise bytes that never come. Serve the range cut to the file.
    if (range.outcome == RangeOutcome::partial && req.ranges.size() == 1) {
      const_cast<httplib::Request&>(req).ranges = {
          {static_cast<ssize_t>(range.range.first), static_cast<ssize_t>(range.range.last)}};
    }
    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider(static_cast<std::size_t>(size), std::string(mime_type_for(file->path())),
                             [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               constexpr std::size_t kPiece = 64 * 1024;
                               std::size_t left = length;
                               while (left > 0) {
                                 auto piece = file->read_at(offset, std::min(left, kPiece));
                                 if (!piece || piece->empty()) return false;
                                 if (!sink.write(piece->data(), piece->size())) return false;
                                 offset += piece->size();
                                 left -= piece->size();
                               }
                               return true;
                             });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    log::app()->warn("media server could not bind the loopback interface");
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

MediaServer::~MediaServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string MediaServer::base_url() const { return origin() + "/" + token_; }

}  // namespace kb
