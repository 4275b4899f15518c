// The application handle every command and job receives: the state, the runtime, the event
// sink and the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/events.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/runtime.hpp"
#include "desktop/state.hpp"

namespace kb {

inline constexpr const char* kBundleId = "com.quillfenworks.kettlebrim";
inline constexpr const char* kProductName = KB_PRODUCT_NAME;

struct App {
  PipelineState state;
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

  void emit(std::string_view event, const json::Json& payload) { events->emit(event, payload); }

 private:
  static inline NullEventSink null_events;
};

}  // namespace kb
