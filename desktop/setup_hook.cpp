#include "desktop/setup_hook.hpp"

#include "desktop/ai/prices.hpp"
#include "desktop/crash/fatal.hpp"
#include "desktop/crash/upload.hpp"
#include "desktop/data_dir.hpp"
#include "desktop/dispatcher.hpp"

namespace kb {

namespace {

// Exceptions must not leave a runtime task: they end as a crash report and the task fails.
template <class F>
void guarded(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    report_boundary_exception(e.what());
  } catch (...) {
    report_boundary_exception("unknown exception");
  }
}

}  // namespace

void spawn_price_refresh(App& app) {
  app.runtime.spawn([&app] { guarded([&] { refresh_price_table(app); }); });
}

void spawn_delayed_crash_upload(App& app) {
  // The deadline is taken on the monotonic clock now, so a wall-clock change does not move it.
  app.runtime.spawn_after(kCrashUploadDelay, [&app] { guarded([&] { crash::spawn_crash_upload(app); }); });
}

void install_crash_hook(App& app) {
  // Without a data folder there is nowhere to keep reports: the default handlers stay alone.
  if (auto dir = data_dir(app)) crash::install_fatal_hook(*dir);
  spawn_price_refresh(app);
  spawn_delayed_crash_upload(app);
}

}  // namespace kb
