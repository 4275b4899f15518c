// The application handle every command receives: composed of each feature's own state, the
// runtime, the event sink and the data folder. The features below it get only the parts they use.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/crash/upload_gate.hpp"
#include "desktop/files/file_scope.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/foundation/events.hpp"
#include "desktop/foundation/jobs.hpp"
#include "desktop/foundation/runtime.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/pipeline/parts.hpp"
#include "desktop/pipeline/preview_gate.hpp"
#include "desktop/pipeline/state.hpp"
#include "desktop/tools/link_import_state.hpp"

namespace kb {

struct App {
  PipelineState state;
  JobRegistry jobs;
  LinkImportState link_import;
  Runtime runtime;
  EventSink* events = &null_events;
  // Tests pin the data folder here instead of going through HOME / XDG_DATA_HOME.
  std::optional<std::filesystem::path> data_dir_override;
  // Where API keys live; tests put a MemorySecretStore here.
  std::shared_ptr<SecretStore> secrets = make_secret_service_store();
  crash::UploadGate crash_uploads;
  // What the page may load through the local-file scheme and the media server.
  FileScope scope;
  PreviewGate previews;

  void emit(std::string_view event, const json::Json& payload) { events->emit(event, payload); }

 private:
  friend std::expected<const DataFolder*, std::string> data_folder(App& app);
  static inline NullEventSink null_events;
  // The data folder, opened on first use and then held for the life of the app.
  std::mutex data_folder_mutex_;
  std::unique_ptr<DataFolder> data_folder_;
};

// The data folder of this app: the override when set, else the one resolve_data_dir names.
// Nothing is created. Callers resolve it once and hand it to what works in it.
std::expected<std::filesystem::path, std::string> data_dir(const App& app);

// The data folder of this app, made and opened once (a failure is tried again at the next call):
// everything below it is reached through its descriptor, never by path. Error: the system's text.
std::expected<const DataFolder*, std::string> data_folder(App& app);

// The parts a pipeline job works with, the data folder resolved. Error: the data folder's text.
std::expected<PipelineParts, std::string> pipeline_parts(App& app);

}  // namespace kb
