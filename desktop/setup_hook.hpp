// The shell's set-up hook: called once on the main thread right after the window exists.
#pragma once

#include "desktop/app.hpp"

namespace kb {

// Chains the crash writer in front of the fatal-error handlers (when the data folder resolves),
// then starts the price-list refresh and, 10 s later, the crash-report upload. Never fails.
void install_crash_hook(App& app);

// The background tasks; each is detached and nobody looks at its outcome.
void spawn_price_refresh(App& app);
void spawn_delayed_crash_upload(App& app);

// Finds FFmpeg, then detects its working encoders and lists its filters in the background, so
// the interface's first `environment` waits for neither. Never fails.
void spawn_ffmpeg_checks(App& app);

inline constexpr auto kCrashUploadDelay = std::chrono::seconds(10);

}  // namespace kb
