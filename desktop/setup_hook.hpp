// The shell's set-up hook: called once on the main thread right after the window exists.
#pragma once

#include "desktop/app.hpp"

namespace kb {

// Chains the crash writer in front of the fatal-error handlers (when the data folder resolves),
// then starts the price-list refresh and, 10 s later, the crash-report upload. Never fails.
void install_crash_hook(App& app);

// The two background tasks; both are detached and nobody looks at their outcome.
void spawn_price_refresh(App& app);
void spawn_delayed_crash_upload(App& app);

// Finds FFmpeg and detects its working encoders in the background, so the interface's first
// `environment` does not wait for the test encodes. Never fails.
void spawn_encoder_detection(App& app);

inline constexpr auto kCrashUploadDelay = std::chrono::seconds(10);

}  // namespace kb
