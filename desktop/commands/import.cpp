// Importing a video from a web link.
#include "desktop/commands/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/tools/link_import.hpp"

namespace kb {

// Runs a link import as a task: it gathers the pipeline parts, passes the job and URL to
// import_link with the app's link import state, and answers with the result or its error.
void register_import_commands(CommandTable& t) {
  t.add("import_url", Runs::as_task, {"job", "url"}, [](App& app, const Args& args) -> CommandResult {
    auto job = args.text("job");
    auto url = args.text("url");
    auto parts = pipeline_parts(app);
    if (!parts) return std::unexpected(parts.error());
    auto imported = import_link(*parts, app.link_import, job, url);
    if (!imported) return std::unexpected(imported.error());
    return json::write(*imported);
  });
}

}  // namespace kb
