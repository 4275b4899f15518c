#include "desktop/models/whisper_models.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/net/download.hpp"
#include "core/net/http.hpp"
#include "core/speech/model_file.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/data_dir.hpp"

#ifndef KB_MODEL_HUB_ORIGIN
#error "KB_MODEL_HUB_ORIGIN is set by desktop/models/deps.cmake"
#endif

namespace kb {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressStep = 1048576;

constexpr std::string_view kNotAModel = "not a speech model file";

// Every model file starts with this many bytes of magic: a shorter body is no model at all.
constexpr std::uint64_t kMagicBytes = 4;

// A model file that is there, sound and runnable; any other is offered for download again.
bool installed(const fs::path& file) {
  if (!files::is_regular_file(file)) return false;
  auto sound = speech::check_model_file(file);
  if (!sound) log::app()->warn("speech model damaged path={} error={}", text::lossy_utf8(file.native()), sound.error());
  return sound.has_value();
}

// The text the user sees for a failed transfer; the raw reason goes to the log.
std::string model_download_failure(const WhisperModel& model, const net::DownloadError& e) {
  using Kind = net::DownloadError::Kind;
  if (e.no_space)
    return fmt::format(
        "There isn't enough free space for the speech model ({}, {} MB). Free up some space and try again.", model.name,
        model.size_mb);
  switch (e.kind) {
    case Kind::status:
      return "model download failed: " + e.text;
    case Kind::incomplete:
      return fmt::format("model download incomplete ({} of {} bytes)", e.received, *e.total);
    case Kind::too_large:
      return fmt::format("model download failed: the server sent more than the model's {} MB", model.size_mb);
    case Kind::excess:
      return "model download failed: the server sent more than it announced";
    case Kind::http:
      if (e.http && (e.http->kind == net::HttpError::Kind::connect || e.http->kind == net::HttpError::Kind::timeout))
        return "Couldn't download the speech model. Check your internet connection and try again.";
      return e.text;
    default:
      return e.text;
  }
}

}  // namespace

std::uint64_t model_download_limit(const WhisperModel& model) {
  return std::uint64_t{model.size_mb} * 1000000 * (100 + kModelSizeMarginPercent) / 100;
}

std::expected<WhisperModel, std::string> whisper_model_by_id(std::string_view id) {
  for (const auto& model : kWhisperModels) {
    if (model.id == id) return model;
  }
  return std::unexpected(fmt::format("unknown model {}", id));
}

std::expected<json::Json, std::string> list_models(const fs::path& data) {
  auto dir = models_dir(data);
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

ModelHub model_hub() {
  return model_hub_from(std::getenv(kModelHubOriginVariable), std::getenv(kModelHubOwnerVariable));
}

std::string model_download_base(const ModelHub& hub) {
  return fmt::format("{}/{}/whisper.cpp/resolve/main", hub.origin, hub.owner);
}

std::expected<void, std::string> download_model(EventSink& events, const fs::path& data, std::string_view id,
                                                const ModelHub& hub) {
  auto model = whisper_model_by_id(id);
  if (!model) return std::unexpected(model.error());
  auto dir = models_dir(data);
  if (!dir) return std::unexpected(dir.error());
  fs::path target = *dir / model->file;
  if (installed(target)) return {};
  fs::path part = *dir / (std::string(model->file) + ".part");

  // A stalled transfer (under 1 KiB/s for a minute) ends instead of hanging for ever.
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.redirects = net::RedirectPolicy::any;
  options.low_speed = net::ClientOptions::LowSpeed{1024, std::chrono::seconds(60)};

  net::DownloadParams params;
  params.url = model_download_base(hub) + "/" + std::string(model->file);
  params.client = net::make_client(options);
  params.root = data;
  params.destination = part;
  // A stated length past the limit is refused before anything is written; an endless body stops
  // there. Every failure removes the temporary file (the next attempt starts from byte 0 anyway),
  // so a failed download never keeps the disk full.
  params.limit = model_download_limit(*model);
  std::uint64_t last_sent = 0;
  params.on_progress = [&](const net::DownloadProgress& p) {
    if (p.received - last_sent > kProgressStep || (p.total && p.received == *p.total)) {
      last_sent = p.received;
      try {
        events.emit(kModelProgressEvent, json::write(ModelProgress{std::string(id), p.received, p.total}));
      } catch (const std::exception&) {
        // A lost event does not stop the download.
      }
    }
  };
  auto fetched = net::download(params);
  if (!fetched) {
    const auto& e = fetched.error();
    log::app()->warn("model download failed id={} error={}", id, e.text);
    return std::unexpected(model_download_failure(*model, e));
  }
  std::error_code ec;
  // A captive portal's page, an error document or a body cut short without a stated length is
  // never installed as a model.
  if (auto sound = speech::check_model_file(part); !sound) {
    fs::remove(part, ec);
    if (sound.error() == kNotAModel || fetched->received < kMagicBytes)
      return std::unexpected(fmt::format("model download failed: {}", kNotAModel));
    if (sound.error().starts_with(speech::kUnrunnableFileType))
      return std::unexpected(
          fmt::format("model download failed: the file uses a format this version can't run ({})", sound.error()));
    return std::unexpected(fmt::format("model download failed: the file is damaged ({})", sound.error()));
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    int err = errno;
    fs::remove(part, ec);
    return std::unexpected(text::os_error(err));
  }
  return {};
}

}  // namespace kb
