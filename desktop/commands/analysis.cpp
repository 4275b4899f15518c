// The analysis commands, the speech-model commands and saving the user's clip list.
#include <cmath>

#include <fmt/format.h>

#include "core/util/text.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/models/whisper_models.hpp"
#include "desktop/pipeline/analysis.hpp"
#include "desktop/pipeline/clip_files.hpp"

namespace kb {

namespace {

// Starting an analysis and reopening a project both produce an OpenedProject, which this helper
// turns into JSON or passes on as an error. Both gather the pipeline parts first, so a failure
// there ends the command before the pipeline is entered. The model commands need only the data
// folder, and saving clips checks the list before it touches the library.
CommandResult answer(const std::expected<OpenedProject, std::string>& opened) {
  if (!opened) return std::unexpected(opened.error());
  return write_opened_project(*opened);
}

CommandResult analyze(App& app, const Args& args) {
  // Without a key the whole argument object is read as the record, which is why the row below
  // takes its key names from the same type.
  auto request = args.record<AnalysisRequest>();
  auto parts = pipeline_parts(app);
  if (!parts) return std::unexpected(parts.error());
  return answer(start_analysis(*parts, *app.secrets, request));
}

CommandResult reopen(App& app, const Args& args) {
  auto job = args.text("job");
  auto id = args.text("id");
  auto model = args.text("model");
  auto parts = pipeline_parts(app);
  if (!parts) return std::unexpected(parts.error());
  return answer(open_project(*parts, *app.secrets, job, id, model));
}

CommandResult save_clips(App& app, const Args& args) {
  auto dir = args.text("projectDir");
  auto clips = args.record<ClipList>("clips");
  // The whole list is checked before anything is saved, so one bad clip refuses them all. An empty
  // list passes.
  for (const auto& clip : clips) {
    // A clip from 0 to 1 passes, 10 to 10.5 fails, and a reversed 3 to 2.5 fails because its
    // length is -0.5. The finite checks matter for an infinite end, which would otherwise satisfy
    // the length test.
    bool valid = std::isfinite(clip.start) && std::isfinite(clip.end) && clip.start >= 0 && clip.end - clip.start >= 1;
    if (!valid) return std::unexpected(fmt::format("clip {} must be at least 1 second long", text::echo(clip.title)));
  }
  auto data = data_folder(app);
  if (!data) return std::unexpected(data.error());
  return null_or_error(save_active_clips(app.state.library_db, **data, dir, clips));
}

}  // namespace

void register_analysis_commands(CommandTable& t) {
  t.add("analyze", Runs::as_task, record_arg_names<AnalysisRequest>(), analyze);
  t.add("open_project", Runs::as_task, {"job", "id", "model"}, reopen);
  t.add("download_model", Runs::as_task, {"id"}, [](App& app, const Args& args) -> CommandResult {
    auto id = args.text("id");
    auto data = data_folder(app);
    if (!data) return std::unexpected(data.error());
    // The transfer and the file work block: they go to the blocking pool, the task waits.
    return null_or_error(app.runtime.blocking([&] { return download_model(*app.events, (*data)->path, id); }));
  });
  t.add("list_models", Runs::at_once, {}, [](App& app, const Args&) -> CommandResult {
    auto data = data_folder(app);
    if (!data) return std::unexpected(data.error());
    return list_models((*data)->path);
  });
  t.add("save_clips", Runs::at_once, {"projectDir", "clips"}, save_clips);
}

}  // namespace kb
