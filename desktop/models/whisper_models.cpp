#include "desktop/models/whisper_models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/net/http.hpp"
#include "core/speech/model_file.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/data_dir.hpp"

#ifndef KB_MODEL_HUB_ORIGIN
#error "KB_MODEL_HUB_ORIGIN is set by desktop/models/deps.cmake"
#endif

namespace kb {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressStep = 1048576;

std::optional<std::uint64_t> exact_length(const net::HttpResponse& head) {
  const std::string* value = head.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// The open temporary file; closed on every path.
class PartFile {
 public:
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A fresh file: a planted link at the name is replaced, never written through.
  std::expected<void, std::string> open(const fs::path& root, const fs::path& path) {
    auto opened = files::create_file(root, path);
    if (!opened) return std::unexpected(opened.error());
    fd_ = *opened;
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  std::expected<void, std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(text::os_error(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Everything written has reached the disk before the file is checked and renamed into place.
  std::expected<void, std::string> finish() {
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(text::os_error(e));
    }
    if (::close(fd) != 0) return std::unexpected(text::os_error(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

constexpr std::string_view kNotAModel = "not a speech model file";

// A model file that is there and sound; a damaged one is offered for download again.
bool installed(const fs::path& file) {
  if (!files::is_regular_file(file)) return false;
  auto sound = speech::check_model_file(file);
  if (!sound) log::app()->warn("speech model damaged path={} error={}", text::lossy_utf8(file.native()), sound.error());
  return sound.has_value();
}

}  // namespace

std::expected<WhisperModel, std::string> whisper_model_by_id(std::string_view id) {
  for (const auto& model : kWhisperModels) {
    if (model.id == id) return model;
  }
  return std::unexpected(fmt::format("unknown model {}", id));
}

std::expected<json::Json, std::string> list_models(const App& app) {
  auto dir = models_dir(app);
  if (!dir) return std::unexpected(dir.error());
  json::Json out = json::Json::array();
  for (const auto& model : kWhisperModels) {
    json::Json entry = json::Json::object();
    entry["id"] = std::string(model.id);
    entry["name"] = std::string(model.name);
    entry["file"] = std::string(model.file);
    entry["size_mb"] = model.size_mb;
    entry["english_only"] = model.english_only;
    entry["installed"] = installed(*dir / model.file);
    out.push_back(std::move(entry));
  }
  return out;
}

ModelHub model_hub_from(const char* origin_override, const char* owner_override) {
  ModelHub hub{net::without_trailing_slash(KB_MODEL_HUB_ORIGIN), KB_MODEL_HUB_OWNER};
  if (origin_override && *origin_override) {
    auto parts = net::parse_http_url(origin_override);
    // Only a test fake on this machine may stand in for the real hub.
    if (parts && net::is_loopback_host(parts->host)) {
      hub.origin = net::without_trailing_slash(origin_override);
      if (owner_override && *owner_override) hub.owner = owner_override;
    } else {
      log::app()->warn("ignoring {}: only loopback addresses are accepted", kModelHubOriginVariable);
    }
  }
  return hub;
}

ModelHub model_hub() { return model_hub_from(std::getenv(kModelHubOriginVariable), std::getenv(kModelHubOwnerVariable)); }

std::string model_download_base(const ModelHub& hub) {
  return fmt::format("{}/{}/whisper.cpp/resolve/main", hub.origin, hub.owner);
}

std::expected<void, std::string> download_model(App& app, std::string_view id, const ModelHub& hub) {
  auto model = whisper_model_by_id(id);
  if (!model) return std::unexpected(model.error());
  auto dir = models_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto root = data_dir(app);
  if (!root) return std::unexpected(root.error());
  fs::path target = *dir / model->file;
  if (installed(target)) return {};
  fs::path part = *dir / (std::string(model->file) + ".part");
  std::string url = model_download_base(hub) + "/" + std::string(model->file);

  // A stalled transfer (under 1 KiB/s for a minute) ends instead of hanging for ever.
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.redirects = net::RedirectPolicy::any;
  options.low_speed = net::ClientOptions::LowSpeed{1024, std::chrono::seconds(60)};
  auto client = net::make_client(options);

  PartFile file;
  std::optional<std::string> failure;  // why we stopped the transfer ourselves
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  std::uint64_t last_sent = 0;
  auto emit = [&] {
    app.emit(kModelProgressEvent, json::write(ModelProgress{std::string(id), downloaded, total}));
  };
  auto on_head = [&](const net::HttpResponse& head) {
    if (head.status < 200 || head.status > 299) {
      failure = fmt::format("model download failed: HTTP {}", net::status_text(head.status));
      return false;
    }
    total = exact_length(head);
    if (auto opened = file.open(*root, part); !opened) {
      failure = opened.error();
      return false;
    }
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    if (auto written = file.write(chunk); !written) {
      failure = written.error();
      return false;
    }
    downloaded += chunk.size();
    if (downloaded - last_sent > kProgressStep || (total && downloaded == *total)) {
      last_sent = downloaded;
      try {
        emit();
      } catch (const std::exception&) {
        // A lost event does not stop the download.
      }
    }
    return true;
  };

  auto sent = net::http_request(client, "GET", url).on_head(on_head).on_data(on_data).send();
  if (failure) return std::unexpected(*failure);
  if (!sent) {
    // A clean close before the announced length is the short-body case below; any other
    // failure leaves the temporary file for the next attempt to overwrite.
    if (sent.error().kind != net::HttpError::Kind::incomplete || !total) return std::unexpected(sent.error().message);
  } else {
    if (sent->status < 200 || sent->status > 299)
      return std::unexpected(fmt::format("model download failed: HTTP {}", net::status_text(sent->status)));
    if (!file.is_open()) {
      // An answer without a body: the head callback never ran.
      total = exact_length(*sent);
      if (auto opened = file.open(*root, part); !opened) return std::unexpected(opened.error());
    }
  }
  if (auto finished = file.finish(); !finished) return std::unexpected(finished.error());
  std::error_code ec;
  if (total && downloaded != *total) {
    fs::remove(part, ec);
    return std::unexpected(fmt::format("model download incomplete ({} of {} bytes)", downloaded, *total));
  }
  // A captive portal's page, an error document or a body cut short without a stated length is
  // never installed as a model.
  if (auto sound = speech::check_model_file(part); !sound) {
    fs::remove(part, ec);
    if (sound.error() == kNotAModel) return std::unexpected(fmt::format("model download failed: {}", kNotAModel));
    return std::unexpected(fmt::format("model download failed: the file is damaged ({})", sound.error()));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) return std::unexpected(text::os_error(errno));
  return {};
}

}  // namespace kb
