// The loopback HTTP server the web view's media player reads previews and exports from (it
// cannot read custom schemes). Every URL carries a per-run random token; paths pass the same
// scope check as the local-file scheme; byte ranges are answered.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "desktop/files/file_scope.hpp"

namespace httplib {
class Server;
}

namespace kb {

class MediaServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts serving on its own thread.
  explicit MediaServer(const FileScope& scope);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", for the content-security policy.
  std::string origin() const;
  // "http://127.0.0.1:PORT/TOKEN": a file's URL is this followed by its escaped absolute path.
  std::string base_url() const;
  const std::string& token() const { return token_; }

 private:
  const FileScope& scope_;
  std::string token_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// 32 lowercase hexadecimal digits from the system's random source.
std::string random_token();

}  // namespace kb
