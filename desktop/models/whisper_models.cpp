#include "desktop/models/whisper_models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/net/download.hpp"
#include "core/net/http.hpp"
#include "core/net/loopback_override.hpp"
#include "core/speech/model_file.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/foundation/file_lock.hpp"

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
// The file `name` of `dir` checked as a model through a descriptor of ours: a link at the name is
// never read. Error: the layer's or the checker's text.
std::expected<void, std::string> check_model_in(const files::Folder& dir, std::string_view name) {
  auto fd = dir.open_own(name);
  if (!fd) return std::unexpected(fd.error());
  auto checked = speech::check_model_file(fmt::format("/proc/self/fd/{}", *fd));
  ::close(*fd);
  return checked;
}

bool installed(const files::Folder& dir, std::string_view name) {
  auto info = dir.stat(name);
  if (!info || !S_ISREG(info->st_mode)) return false;
  auto sound = check_model_in(dir, name);
  if (!sound)
    log::app()->warn("speech model damaged path={} error={}", text::path_text(dir.path_of(name)), sound.error());
  return sound.has_value();
}

// The texts the user sees for a failed transfer; the raw reason goes to the log.
net::DownloadWording model_download_wording(const WhisperModel& model) {
  return {
      .status = "model download failed: HTTP {status}",
      .too_large = fmt::format("model download failed: the server sent more than the model's {} MB", model.size_mb),
      .incomplete = "model download incomplete ({received} of {total} bytes)",
      .excess = "model download failed: the server sent more than it announced",
      .offline = "Couldn't download the speech model. Check your internet connection and try again.",
      .no_space = fmt::format(
          "There isn't enough free space for the speech model ({}, {} MB). Free up some space and try again.",
          model.name, model.size_mb),
  };
}

// What downloads of the model killed before their end left: the partial files of its own
// (".{file}.{pid}-{n}.part") and the fixed "{file}.part" of earlier versions. Only called under
// the model's lock, when no download of it is at work.
void remove_stale_partials(const files::Folder& dir, std::string_view file) {
  const std::string fixed = std::string(file) + ".part";
  const std::string own = "." + std::string(file) + ".";
  auto names = dir.names();
  if (!names) return;
  for (const auto& name : *names) {
    if (name != fixed && !(name.starts_with(own) && name.ends_with(".part"))) continue;
    // Only files: whatever else has such a name is not ours.
    if (auto info = dir.stat(name); info && S_ISREG(info->st_mode)) (void)dir.remove(name);
  }
}

// "models" of the data folder, made when missing and held.
std::expected<files::Folder, std::string> open_models(const fs::path& data) {
  auto folder = open_data_folder(data);
  if (!folder) return std::unexpected(folder.error());
  return folder->folder("models", /*create=*/true);
}

}  // namespace

std::uint64_t model_download_limit(const WhisperModel& model) {
  return std::uint64_t{model.size_mb} * 1000000 * (100 + kModelSizeMarginPercent) / 100;
}

std::expected<WhisperModel, std::string> whisper_model_by_id(std::string_view id) {
  for (const auto& model : kWhisperModels) {
    if (model.id == id) return model;
  }
  return std::unexpected(fmt::format("unknown model {}", text::echo(id)));
}

std::expected<json::Json, std::string> list_models(const fs::path& data) {
  auto dir = open_models(data);
  if (!dir) return std::unexpected(dir.error());
  json::Json out = json::Json::array();
  for (const auto& model : kWhisperModels) {
    json::Json entry = json::Json::object();
    entry["id"] = std::string(model.id);
    entry["name"] = std::string(model.name);
    entry["file"] = std::string(model.file);
    entry["size_mb"] = model.size_mb;
    entry["english_only"] = model.english_only;
    entry["installed"] = installed(*dir, model.file);
    out.push_back(std::move(entry));
  }
  return out;
}

ModelHub model_hub_from(const char* origin_override, const char* owner_override) {
  ModelHub hub{net::without_trailing_slash(KB_MODEL_HUB_ORIGIN), KB_MODEL_HUB_OWNER};
  // Only a test fake on this machine may stand in for the real hub.
  if (auto origin = net::loopback_override(kModelHubOriginVariable, origin_override, net::OverrideForm::origin)) {
    hub.origin = std::move(*origin);
    if (owner_override && *owner_override) hub.owner = owner_override;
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
  auto dir = open_models(data);
  if (!dir) return std::unexpected(dir.error());
  const std::string target(model->file);
  if (installed(*dir, target)) return {};

  // One download of a model at a time, in any process: another one waits for it (saying so, as
  // no bytes of its own arrive meanwhile) and takes the model it installed.
  auto emit = [&](const ModelProgress& progress) {
    try {
      events.emit(kModelProgressEvent, json::write(progress));
    } catch (const std::exception&) {
      // A lost event does not stop the download.
    }
  };
  const std::string lock_name = std::string(model->file) + ".lock";
  const fs::path lock_path = dir->path_of(lock_name);
  const int lock = lock_file(*dir, lock_name, F_WRLCK, 0, {.waiting = [&] {
    emit(ModelProgress{std::string(id), 0, std::nullopt});
  }});
  if (lock < 0) {
    const int error = errno;
    log::app()->warn("could not lock the model download path={} error={}", text::path_text(lock_path),
                     text::os_error(error));
    if (error == ELOOP || error == EEXIST || error == EISDIR)
      return std::unexpected(
          fmt::format("Couldn't start the model download: {} is a link or not a regular file. Remove it and try again.",
                      text::path_text(lock_path)));
    return std::unexpected(fmt::format("Couldn't start the model download: {}", text::os_error(error)));
  }
  // The lock file goes with the lock, so the folder keeps nothing of a finished download; one
  // that waits for this lock sees the name gone and locks the file made anew.
  struct Unlock {
    int fd;
    const files::Folder& dir;
    const std::string& name;
    ~Unlock() {
      if (still_named(fd, dir, name)) (void)dir.remove(name);
      ::close(fd);
    }
  } unlock{lock, *dir, lock_name};
  if (installed(*dir, target)) return {};
  remove_stale_partials(*dir, model->file);
  // A name of its own: nothing else ever writes or removes it.
  const std::string part = files::unique_sibling(fs::path(target), ".part").string();

  // A stalled transfer (under 1 KiB/s for a minute) ends instead of hanging for ever.
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.redirects = net::RedirectPolicy::any;
  options.low_speed = net::ClientOptions::LowSpeed{1024, std::chrono::seconds(60)};

  net::DownloadOptions params;
  params.url = model_download_base(hub) + "/" + std::string(model->file);
  params.client = net::make_client(options);
  params.folder = &*dir;
  params.destination = part;
  // A stated length past the limit is refused before anything is written; an endless body stops
  // there. Every failure removes the temporary file (the next attempt starts from byte 0 anyway),
  // so a failed download never keeps the disk full.
  params.limit = model_download_limit(*model);
  std::uint64_t last_sent = 0;
  params.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (received - last_sent > kProgressStep || (total && received == *total)) {
      last_sent = received;
      emit(ModelProgress{std::string(id), received, total});
    }
  };
  auto fetched = net::download(params);
  if (!fetched) {
    const auto& e = fetched.error();
    log::app()->warn("model download failed id={} error={}", id, e.text);
    return std::unexpected(net::download_failure_text(e, model_download_wording(*model)));
  }
  // A captive portal's page, an error document or a body cut short without a stated length is
  // never installed as a model.
  if (auto sound = check_model_in(*dir, part); !sound) {
    (void)dir->remove(part);
    if (sound.error() == kNotAModel || fetched->received < kMagicBytes)
      return std::unexpected(fmt::format("model download failed: {}", kNotAModel));
    if (sound.error().starts_with(speech::kUnrunnableFileType))
      return std::unexpected(
          fmt::format("model download failed: the file uses a format this version can't run ({})", sound.error()));
    return std::unexpected(fmt::format("model download failed: the file is damaged ({})", sound.error()));
  }
  return dir->publish(part, target);
}

}  // namespace kb
