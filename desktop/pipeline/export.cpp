#include "desktop/pipeline/export.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/library/exports.hpp"
#include "core/media/encoders.hpp"
#include "core/media/tools.hpp"
#include "core/render/render.hpp"
#include "core/render/render_plan.hpp"
#include "core/util/clock.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/foundation/project_dir.hpp"
#include "desktop/pipeline/library_access.hpp"
#include "desktop/pipeline/progress.hpp"
#include "desktop/pipeline/temporaries.hpp"
#include "desktop/pipeline/tools_state.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoSpaceToExport =
    "There isn't enough free space to export this clip. Free up some space and try again.";

// The project id: the folder's last name ("" when it has none).
std::string project_id_of(fs::path dir) {
  while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  auto name = dir.filename();
  if (name == "." || name == "..") return {};
  return text::path_text(name);
}

// The clip's exports row. A full disk fails it after one more try, so no clip is answered as
// exported without its row; any other failure of the library only costs the row.
std::expected<void, std::string> record(const PipelineParts& parts, const std::string& project_id, const Clip& clip,
                                        const RenderPlan& plan, const fs::path& path, Aspect aspect,
                                        const std::optional<std::string>& style, Encoder encoder) {
  // The length asked for, but never more than the source holds, so no sum of the library's
  // lengths can overflow. The plan's end is the source's duration exactly when it cut the clip
  // there, and otherwise no earlier than the clip's own end.
  const double length = std::min(clip.end - clip.start, plan.end);
  for (int attempt = 0;; ++attempt) {
    auto guard = lock_library(parts.state.library_db, parts.data_dir);
    if (!guard) {
      log::app()->warn("could not record export error={}", guard.error());
      return {};
    }
    auto recorded = library::record_export(guard->connection(), project_id, clip.id, clip.title, path,
                                           std::string(aspect_id(aspect)), style, length,
                                           std::string(json::enum_id(encoder)), static_cast<std::int64_t>(unix_now()));
    if (recorded) return {};
    log::app()->warn("could not record export error={}", recorded.error().display());
    if (!recorded.error().disk_full()) return {};
    if (attempt > 0) return std::unexpected(std::string(kNoSpaceToExport));
  }
}

}  // namespace

json::Json write_exported_clips(const std::vector<ExportedClip>& clips) {
  json::Json out = json::Json::array();
  for (const auto& c : clips) {
    json::Json entry = json::Json::object();
    entry["clip_id"] = c.clip_id;
    entry["output"] = text::path_text(c.output);
    entry["encoder"] = write_encoder(c.encoder);
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<ExportedClip>, std::string> export_job(const PipelineParts& parts,
                                                                 const RenderRequest& request,
                                                                 const ExportContext& context) {
  const std::string& job = request.job;
  const fs::path& project_dir = context.project_dir;
  const fs::path source(request.input);
  const Aspect aspect = request.aspect;
  const std::string project_id = project_id_of(project_dir);
  // The project folder is taken once, here, and everything below it is reached through it: a
  // folder renamed away and replaced by a link meanwhile is never written through.
  auto project = parts.data.project(project_id);
  if (!project) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(project_dir, ec))) return std::unexpected(kProjectGone);
    return std::unexpected(project.error());
  }
  // A job alone in the project, in any process, clears the partial files of killed runs.
  auto at_work =
      parts.state.project_jobs.begin(*project, ProjectJob::export_clips, [&] { remove_stale_temporaries(*project); });
  // A project removed during the export: said as such, not as the file error it causes, and
  // never made again by writing its next clip.
  auto removed = [&] { return files::removed(*project); };
  std::optional<files::Folder> folder;
  // Only a source that needs them asks which mending filters this FFmpeg has.
  const FilterLookup filters = [&] { return render_filters(parts.state, context.tools); };
  std::vector<ExportedClip> done;
  for (const auto& clip : request.clips) {
    if (context.cancel.stop_requested()) return std::unexpected("cancelled");
    if (removed()) return std::unexpected(kProjectGone);
    auto plan =
        build_render_plan(context.tools, *project, source, clip, aspect, request.style_id, request.font, filters);
    if (!plan) return std::unexpected(removed() ? kProjectGone : plan.error());
    // The clips are written into this folder, made when the first one renders and then held:
    // never into one a link leads to.
    if (!folder) {
      auto made = project->sub("exports", true);
      if (!made) return std::unexpected(made.error());
      folder = std::move(*made);
    }
    emit_progress(parts.events, job, Stage::render, clip.id, 0.0);
    RenderOptions options;
    options.encoders = context.encoders;
    options.fonts_folder = context.fonts_folder;
    options.progress = [&parts, job, clip_id = clip.id](double fraction) {
      emit_progress(parts.events, job, Stage::render, clip_id, fraction);
    };
    options.cancel = context.cancel;
    if (needs_filter_listing(plan->fixes)) options.filters = filters();
    auto rendered = render_clip(context.tools.ffmpeg, *plan, *folder, clip.id + ".mp4", options);
    if (!rendered) {
      if (rendered.error().kind != CoreError::Kind::Cancelled && removed()) return std::unexpected(kProjectGone);
      if (rendered.error().disk_full()) return std::unexpected(kNoSpaceToExport);
      return std::unexpected(rendered.error().display());
    }
    if (auto recorded =
            record(parts, project_id, clip, *plan, rendered->path, aspect, request.style_id, rendered->encoder);
        !recorded) {
      (void)folder->remove(clip.id + ".mp4");
      return std::unexpected(recorded.error());
    }
    done.push_back(ExportedClip{clip.id, rendered->path, rendered->encoder});
  }
  return done;
}

std::optional<std::string> impossible_clip_times(const Clip& clip) {
  if (std::isfinite(clip.start) && std::isfinite(clip.end) && clip.start >= 0 && clip.end > clip.start)
    return std::nullopt;
  return CoreError::invalid(fmt::format("clip \"{}\" has impossible times: the start must be 0 or later and the end "
                                        "after the start",
                                        text::echo(clip.title)))
      .display();
}

std::expected<json::Json, std::string> render_clips(const PipelineParts& parts, const RenderRequest& request) {
  // Clip ids become file names and the project folder is written into: both come from the page.
  auto project_dir = confine_project_dir(parts.data_dir, request.project_dir);
  if (!project_dir) return std::unexpected(project_dir.error());
  for (const auto& clip : request.clips) {
    if (!is_plain_file_name(clip.id)) {
      return std::unexpected(
          CoreError::invalid(fmt::format("clip id `{}` is not a plain file name", text::echo(clip.id))).display());
    }
    // Checked before anything runs: a huge or inverted range would render the whole source
    // and record a duration that is no number.
    if (auto refused = impossible_clip_times(clip)) return std::unexpected(std::move(*refused));
  }
  auto tools = ffmpeg_tools(parts.state);
  if (!tools) return std::unexpected(tools.error());
  // Registered before the first use's encoder detection, so a cancel during it is not lost.
  JobRegistration registration(parts.jobs, request.job);
  ExportContext context{*project_dir, *tools, usable_encoders(parts.state, *tools), std::nullopt,
                        registration.cancel()};
  std::error_code ec;
  if (auto fonts = fonts_dir(parts.data_dir); fs::is_directory(fonts, ec)) context.fonts_folder = fonts;
  try {
    auto result = parts.runtime.blocking([&] { return export_job(parts, request, context); });
    if (!result) return std::unexpected(result.error());
    return write_exported_clips(*result);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("export job failed: {}", e.what()));
  }
}

}  // namespace kb
