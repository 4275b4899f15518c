// The plug-in table: a plug-in is one row here and one file beside it.
#include <stdexcept>
#include <string_view>

#include "shell/plugins/plugins.hpp"

namespace kb::shell {

namespace {

struct PluginRow {
  std::string_view name;
  void (*add)(Shell&);
};

constexpr PluginRow kPlugins[] = {
    {"process", add_process_plugin}, {"updater", add_updater_plugin},           {"opener", add_opener_plugin},
    {"dialog", add_dialog_plugin},   {"notification", add_notification_plugin}, {"announcer", add_announcer_plugin},
};

}  // namespace

void register_plugin(Shell& shell, const std::string& name) {
  for (const auto& row : kPlugins) {
    if (row.name != name) continue;
    row.add(shell);
    shell.plugins.push_back(name);
    return;
  }
  throw std::logic_error("unknown plug-in " + name);
}

}  // namespace kb::shell
