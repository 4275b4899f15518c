// set_api_key, delete_api_key. The keychain may block on an unlock prompt, so both run as tasks
// with the keychain call on the blocking pool, never on the thread that delivers the call.
#include "core/ai/provider.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/keychain/keychain.hpp"

namespace kb {

void register_api_key_commands(CommandTable& t) {
  t.add("set_api_key", Runs::as_task, {"provider", "key"}, [](App& app, const Args& args) -> CommandResult {
    auto provider = args.record<Provider>("provider");
    std::string key = args.text("key");
    auto store = app.secrets;
    return null_or_error(app.runtime.blocking([&] { return store_api_key(*store, provider, key); }));
  });
  t.add("delete_api_key", Runs::as_task, {"provider"}, [](App& app, const Args& args) -> CommandResult {
    auto provider = args.record<Provider>("provider");
    auto store = app.secrets;
    return null_or_error(app.runtime.blocking([&] { return remove_api_key(*store, provider); }));
  });
}

}  // namespace kb
