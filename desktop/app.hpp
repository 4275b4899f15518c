// The application handle every command and job receives: the state, the runtime, the event
// sink and the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/events.hpp"
#include "desktop/files/file_scope.hpp"
#include "desktop/jobs.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/runtime.hpp"
#include "desktop/state.hpp"

namespace kb {

inline constexpr const char* kBundleId = "com.quillfenworks.kettlebrim";
inline constexpr const char* kProductName = KB_PRODUCT_NAME;

struct App {
  PipelineState state;
  JobRegistry jobs;
  Runtime runtime;
  EventSink* events = &null_events;
  // Tests pin the data folder here instead of going through HOME / XDG_DATA_HOME.
  std::optional<std::filesystem::path> data_dir_override;
  // Where API keys live; tests put a MemorySecretStore here.
  std::shared_ptr<SecretStore> secrets = make_secret_service_store();
  // Crash-report upload passes run one at a time; one asked for meanwhile runs next.
  struct UploadGate {
    std::mutex mutex;
    bool running = false;
    bool again = false;
  } crash_uploads;
  // What the page may load through the local-file scheme and the media server.
  FileScope scope;
  // One preview encode per project folder at a time.
  struct PreviewGate {
    std::mutex mutex;
    std::map<std::filesystem::path, std::weak_ptr<std::mutex>> projects;
  } previews;

  void emit(std::string_view event, const json::Json& payload) { events->emit(event, payload); }

 private:
  static inline NullEventSink null_events;
};

}  // namespace kb
