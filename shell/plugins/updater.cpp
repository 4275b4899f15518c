// The updater plug-in: checks for a release, downloads and verifies it, and installs it, with
// progress events on the caller's channel.
#include <atomic>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/answer.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/plugins/update_progress.hpp"
#include "shell/updater/updater.hpp"

namespace kb::shell {

namespace {

using json::Json;

// One per process: the engine, configured from the compiled settings, and the archive that
// `updater.download` verified for a later `updater.install`.
struct UpdaterPlugin {
  explicit UpdaterPlugin(updater::Settings settings) : engine(std::move(settings)) {}
  updater::Updater engine;
  std::atomic<bool> busy{false};
  std::mutex mutex;
  std::optional<updater::Downloaded> pending;
};

updater::Settings updater_settings(const Shell& shell) {
  updater::Settings s;
  s.current_version = shell.ctx.package.version;
  s.public_key = shell.ctx.config.updater.pubkey;
  s.root = updater::running_install_root();
  updater::resolve_endpoint(s, shell.ctx.config.updater.endpoint, std::getenv(updater::kUpdateOriginVariable));
  return s;
}

void update_check(UpdaterPlugin& plugin, Shell& shell, Reply reply) {
  shell.app.runtime.spawn([&plugin, reply = std::move(reply)] {
    run_guarded([&] {
      auto found = plugin.engine.check();
      if (!found) return reply(fail(found.error()));
      if (!*found) return reply(ok(nullptr));
      reply(ok(updater::offer_json(**found, plugin.engine.settings().current_version)));
    });
  });
}

enum class UpdateStep { download, install, both };

// The download and install operations: one at a time, off the main loop, with progress events
// on the caller's channel.
void update_step(UpdaterPlugin& plugin, Shell& shell, const Json& args, Reply reply, UpdateStep step) {
  if (plugin.busy.exchange(true)) return reply(fail(updater::kUpdateBusy));
  Json channel = args.is_object() && args.contains("channel") ? args["channel"] : Json(nullptr);
  bool automation = shell.options.automation;
  App* app = &shell.app;
  app->runtime.spawn([&plugin, app, channel, automation, step, reply = std::move(reply)] {
    auto emit = [&](std::string_view event, const Json& data) {
      app->emit("shell://update-progress", {{"channel", channel}, {"event", std::string(event)}, {"data", data}});
    };
    auto answer = [&]() -> std::expected<void, std::string> {
      if (auto why = plugin.engine.refusal()) return std::unexpected(*why);
      // The browser tests drive a real window: they never replace the program under them.
      if (automation) return std::unexpected("updates are not installed under automation");
      std::optional<updater::Downloaded> archive;
      if (step != UpdateStep::install) {
        // A fresh download replaces one still waiting: its lock goes, and its folder with the sweep.
        {
          std::lock_guard lock(plugin.mutex);
          plugin.pending.reset();
        }
        auto downloaded = plugin.engine.download({.progress = update_progress_events(emit)});
        if (!downloaded) return std::unexpected(downloaded.error());
        archive = std::move(*downloaded);
      }
      if (step == UpdateStep::download) {
        std::lock_guard lock(plugin.mutex);
        plugin.pending = std::move(archive);
        emit("Finished", Json::object());
        return {};
      }
      if (step == UpdateStep::install) {
        std::lock_guard lock(plugin.mutex);
        archive = std::exchange(plugin.pending, std::nullopt);
        if (!archive) return std::unexpected("no update has been downloaded");
      }
      if (auto installed = plugin.engine.install(*archive); !installed) return installed;
      emit("Finished", Json::object());
      return {};
    };
    std::expected<void, std::string> result = std::unexpected("the update stopped unexpectedly");
    run_guarded([&] { result = answer(); });
    plugin.busy = false;
    reply(result ? ok(nullptr) : fail(result.error()));
  });
}

}  // namespace

void add_updater_plugin(Shell& shell) {
  auto& ops = shell.operations;
  // Lives as long as the process: a step may still run while the window closes.
  auto* plugin = new UpdaterPlugin(updater_settings(shell));
  ops["updater.check"] = [plugin](Shell& s, const Json&, Reply r) { update_check(*plugin, s, std::move(r)); };
  ops["updater.download"] = [plugin](Shell& s, const Json& a, Reply r) {
    update_step(*plugin, s, a, std::move(r), UpdateStep::download);
  };
  ops["updater.install"] = [plugin](Shell& s, const Json& a, Reply r) {
    update_step(*plugin, s, a, std::move(r), UpdateStep::install);
  };
  ops["updater.download_and_install"] = [plugin](Shell& s, const Json& a, Reply r) {
    update_step(*plugin, s, a, std::move(r), UpdateStep::both);
  };
}

}  // namespace kb::shell
