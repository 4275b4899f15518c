// The export command and the render plan behind the clip editor's preview.
#include "desktop/pipeline/export.hpp"
#include "core/clips/clip.hpp"
#include "core/render/render_plan.hpp"
#include "core/util/text.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/prologue.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/pipeline/preview.hpp"
#include "desktop/pipeline/tools_state.hpp"

namespace kb {

namespace {

// Builds the preview's render plan from a clip and its project, and registers the commands that
// render clips or prepare a source for preview. The plan is worked out from checked clip times,
// the confined project folder and the ffmpeg tools, in that order, and the first failure ends the
// command. The other two work through the pipeline parts and run as tasks.
CommandResult plan_for_clip(App& app, const Args& args) {
  auto project_dir = args.text("projectDir");
  auto input = args.text("input");
  auto clip = args.record<Clip>("clip");
  auto aspect = args.record<Aspect>("aspect");
  auto style_id = args.optional_text("styleId");
  auto font = args.optional_text("font");
  // Refused before the project folder or the tools are looked up, so impossible times never reach
  // the plan.
  if (auto refused = impossible_clip_times(clip)) return std::unexpected(std::move(*refused));
  auto place = in_project(app, project_dir);
  if (!place) return std::unexpected(place.error());
  auto tools = ffmpeg_tools(app.state);
  if (!tools) return std::unexpected(tools.error());
  // The transcript and the reframe cache are reached through the project folder's descriptor.
  auto project = place->folder();
  if (!project) return std::unexpected("project has no transcript; analyze it first");
  // The filter lookup is passed as a callable, so build_render_plan decides whether and when it
  // runs. It captures by reference and must not be kept after the call.
  auto plan = build_render_plan(*tools, *project, input, clip, aspect, style_id, font,
                                [&] { return render_filters(app.state, *tools); });
  if (!plan) return std::unexpected(plan.error());
  return write_render_plan(*plan);
}

}  // namespace

void register_export_commands(CommandTable& t) {
  t.add("render_clips", Runs::as_task, {"request"}, [](App& app, const Args& args) -> CommandResult {
    auto request = args.record<RenderRequest>("request");
    auto parts = pipeline_parts(app);
    if (!parts) return std::unexpected(parts.error());
    return render_clips(*parts, request);
  });
  t.add("plan_for_clip", Runs::at_once, {"projectDir", "input", "clip", "aspect", "styleId", "font"}, plan_for_clip);
  t.add("preview_source", Runs::as_task, {"projectDir", "input", "proxy"},
        [](App& app, const Args& args) -> CommandResult {
          auto project_dir = args.text("projectDir");
          auto input = args.text("input");
          bool proxy = args.boolean("proxy");
          auto parts = pipeline_parts(app);
          if (!parts) return std::unexpected(parts.error());
          // The scope and the previews belong to the app, so they outlast this call and are shared
          // between preview requests.
          auto answer = preview_source(*parts, app.scope, app.previews, project_dir, input, proxy);
          if (!answer) return std::unexpected(answer.error());
          return json::Json(*answer);
        });
}

}  // namespace kb
