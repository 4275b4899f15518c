// The process plug-in: restarts the application in place with the arguments it was started with.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "shell/answer.hpp"
#include "shell/plugins/plugins.hpp"

namespace kb::shell {

namespace {

using json::Json;

void restart(Shell& shell, const Json& args, Reply reply) {
  if (record_for_automation(shell, "process.restart", args)) return reply(ok(nullptr));
  const auto& exe = shell.options.executable;
  std::vector<char*> argv;
  for (auto& a : shell.options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  log::app()->info("restarting {}", exe);
  ::execv(exe.c_str(), argv.data());
  reply(fail("could not restart: " + text::os_error(errno)));
}

}  // namespace

void add_process_plugin(Shell& shell) { shell.operations["process.restart"] = restart; }

}  // namespace kb::shell
