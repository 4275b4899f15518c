#include "desktop/crash/upload.hpp"

#include <asio/post.hpp>

#include "core/net/http.hpp"
#include "core/util/files.hpp"
#include "desktop/crash/report.hpp"
#include "desktop/crash/settings.hpp"
#include "desktop/crash/upload_gate.hpp"
#include "desktop/foundation/boundary.hpp"
#include "desktop/service/service.hpp"

namespace kb::crash {

namespace {

bool is_report_name(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

}  // namespace

void upload_crash_reports(const std::filesystem::path& data, std::chrono::milliseconds timeout) {
  if (!crash_reporting_enabled(data)) return;
  // Through the data folder's descriptor: a link at "crashes" or at a report is never followed,
  // so nothing of the user's outside is ever read, sent or deleted.
  auto root = files::Folder::open(data);
  if (!root) return;
  auto crashes = root->sub(kCrashFolder);
  if (!crashes) return;
  auto names = crashes->names();
  if (!names) return;
  auto client = net::make_client({.timeout = timeout});
  std::string address = service_base_url() + "/v1/crash";
  for (const auto& name : *names) {
    if (!is_report_name(name)) continue;
    auto bytes = crashes->read(name, files::kSettingsLimit);
    if (!bytes) continue;
    // The user may have turned reports off while this pass was running.
    if (!crash_reporting_enabled(data)) return;
    auto answer = net::http_request(client, "POST", address)
                      .header("content-type", "application/json")
                      .body(std::move(*bytes))
                      .head_only()
                      .send();
    if (!answer) continue;
    long status = answer->status;
    if ((status >= 200 && status <= 299) || (status >= 400 && status <= 499)) (void)crashes->remove(name);
  }
}

bool UploadGate::begin() {
  std::lock_guard guard(mutex_);
  if (running_) {
    again_ = true;
    return false;
  }
  running_ = true;
  return true;
}

bool UploadGate::again() {
  std::lock_guard guard(mutex_);
  if (!again_) {
    running_ = false;
    return false;
  }
  again_ = false;
  return true;
}

void spawn_crash_upload(UploadGate& gate, Runtime& runtime, const std::filesystem::path& data) {
  if (!gate.begin()) return;
  asio::post(runtime.pool(), [&gate, data] {
    do {
      run_guarded([&] { upload_crash_reports(data); });
    } while (gate.again());
  });
}

}  // namespace kb::crash
