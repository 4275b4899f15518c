// Sending stored crash reports to the maker's service: POST "/v1/crash", one file per request;
// an accepted (2xx) or refused (4xx) report is deleted, any other outcome keeps it.
#pragma once

#include <chrono>
#include <filesystem>

#include "desktop/crash/upload_gate.hpp"
#include "desktop/foundation/runtime.hpp"

namespace kb::crash {

// One pass over the data folder `data`'s "crashes" on the calling thread (blocking). Never fails.
inline constexpr std::chrono::milliseconds kUploadTimeout{15000};
void upload_crash_reports(const std::filesystem::path& data, std::chrono::milliseconds timeout = kUploadTimeout);

// Runs a pass on `runtime`'s blocking pool; while one runs, `gate` queues the request (several
// requests made meanwhile become one more pass).
void spawn_crash_upload(UploadGate& gate, Runtime& runtime, const std::filesystem::path& data);

}  // namespace kb::crash
