#include "desktop/setup_hook.hpp"

#include <future>
#include <memory>
#include <mutex>

#include <asio/post.hpp>

#include "desktop/ai/prices.hpp"
#include "desktop/crash/fatal.hpp"
#include "desktop/crash/upload.hpp"
#include "desktop/foundation/boundary.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/pipeline/tools_state.hpp"

namespace kb {

void spawn_price_refresh(App& app) {
  app.runtime.spawn([&app] {
    run_guarded([&] {
      if (auto dir = data_dir(app)) refresh_price_table(app.runtime, *dir);
    });
  });
}

void spawn_delayed_crash_upload(App& app) {
  // The deadline is taken on the monotonic clock now, so a wall-clock change does not move it.
  app.runtime.spawn_after(kCrashUploadDelay, [&app] {
    run_guarded([&] {
      if (auto dir = data_dir(app)) crash::spawn_crash_upload(app.crash_uploads, app.runtime, *dir);
    });
  });
}

void spawn_ffmpeg_checks(App& app) {
  auto listing = std::make_shared<std::promise<bool>>();
  {
    std::lock_guard guard(app.state.early_listing_mutex);
    app.state.early_listing = listing->get_future();
  }
  // Both are blocking work: the blocking pool, not a runtime thread. Without an FFmpeg the
  // promise is dropped, and the first environment check lists for itself.
  asio::post(app.runtime.pool(), [&app, listing] {
    run_guarded([&] {
      if (auto tools = ffmpeg_tools(app.state)) listing->set_value(list_filters(app.state, tools->ffmpeg));
    });
  });
  asio::post(app.runtime.pool(), [&app] {
    run_guarded([&] {
      if (auto tools = ffmpeg_tools(app.state)) usable_encoders(app.state, *tools);
    });
  });
}

void install_crash_hook(App& app) {
  // Without a data folder there is nowhere to keep reports: the default handlers stay alone.
  if (auto dir = data_dir(app)) {
    (void)tighten_data_dir(*dir);
    crash::install_fatal_hook(*dir);
  }
  spawn_price_refresh(app);
  spawn_delayed_crash_upload(app);
}

}  // namespace kb
