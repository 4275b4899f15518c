#include "desktop/pipeline/preview.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/library/projects.hpp"
#include "core/media/preview_proxy.hpp"
#include "core/media/probe.hpp"
#include "core/media/video_file.hpp"
#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "desktop/foundation/project_dir.hpp"
#include "desktop/pipeline/library_access.hpp"
#include "desktop/pipeline/preview_gate.hpp"
#include "desktop/pipeline/tools_state.hpp"

namespace kb {

namespace fs = std::filesystem;

std::shared_ptr<std::mutex> PreviewGate::project_lock(const fs::path& dir) {
  std::lock_guard guard(mutex_);
  std::erase_if(projects_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = projects_[dir];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

namespace {

constexpr std::string_view kProxyName = "preview.mp4";

// A finished proxy is a file the program made: a link at the name is never served as one.
bool finished_proxy(const files::Folder& project) {
  auto seen = project.stat(kProxyName);
  return seen && S_ISREG(seen->st_mode);
}

// Only the source recorded for this project folder may join the scope: the page cannot widen
// it to any other file by naming it.
std::expected<void, std::string> grant_recorded_source(const PipelineParts& parts, FileScope& scope,
                                                       const fs::path& dir, const fs::path& input) {
  std::error_code ec;
  fs::path real = fs::canonical(input, ec);
  if (ec || !is_video_file(real)) return std::unexpected(kSourceMissing);
  std::string id = dir.filename().string();
  auto project = with_library(parts.state.library_db, parts.data_dir,
                              [&](library::Connection& db) { return library::get_project(db, id); });
  if (!project) return std::unexpected(project.error());
  if (!*project) return std::unexpected(kSourceMissing);
  fs::path recorded = fs::canonical((*project)->source_path, ec);
  if (ec || recorded != real) return std::unexpected(kSourceMissing);
  return scope.allow_file(real);
}

std::expected<std::string, std::string> proxy_for(const PipelineParts& parts, PreviewGate& previews,
                                                  const fs::path& dir, const fs::path& input) {
  // The project folder, taken once: the proxy and its partial are made through it, so a folder
  // renamed away and replaced by a link meanwhile is never written through.
  auto project = parts.data.project(text::path_text(dir.filename()));
  if (!project) return std::unexpected(project.error());
  const fs::path proxy = project->path_of(kProxyName);
  if (finished_proxy(*project)) return text::path_text(proxy);
  auto tools = ffmpeg_tools(parts.state);
  if (!tools) return std::unexpected(tools.error());
  const auto& encoders = usable_encoders(parts.state, *tools);
  if (encoders.empty()) return std::unexpected("no H.264 encoder available");
  Encoder encoder = encoders.front();
  std::expected<void, std::string> made;
  try {
    made = parts.runtime.blocking([&]() -> std::expected<void, std::string> {
      // A second request for the same project waits here and then finds the finished proxy.
      auto lock = previews.project_lock(dir);
      std::lock_guard guard(*lock);
      if (finished_proxy(*project)) return {};
      // Counted as at work, so no export or analysis, here or in another process, takes the
      // partial file for a leftover while it is written.
      auto at_work = parts.state.project_jobs.begin(*project, ProjectJob::preview);
      // A source the probe cannot read gets the plain proxy: FFmpeg then says what is wrong.
      const MediaInfo info = probe_video(tools->ffprobe, input).value_or(MediaInfo{});
      FilterSupport filters;
      if (needs_filter_listing(plan_source_fixes(info))) filters = render_filters(parts.state, *tools);
      auto encoded = make_preview_proxy(tools->ffmpeg, input, *project, kProxyName, encoder, info, filters);
      if (!encoded && encoded.error().disk_full())
        return std::unexpected("There isn't enough free space to prepare a preview. Free up some space and try again.");
      if (!encoded) return std::unexpected("couldn't prepare a preview: " + encoded.error().display());
      return {};
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!made) return std::unexpected(made.error());
  return text::path_text(proxy);
}

}  // namespace

std::expected<std::string, std::string> preview_source(const PipelineParts& parts, FileScope& scope,
                                                       PreviewGate& previews, const std::string& project_dir,
                                                       const std::string& input, bool proxy) {
  fs::path source(input);
  if (!is_video_file(source) || !files::is_regular_file(source)) return std::unexpected(kSourceMissing);
  auto dir = confine_project_dir(parts.data_dir, project_dir);
  if (!dir) return std::unexpected(dir.error());
  if (!proxy) {
    if (auto granted = grant_recorded_source(parts, scope, *dir, source); !granted)
      return std::unexpected(granted.error());
    return input;
  }
  return proxy_for(parts, previews, *dir, source);
}

}  // namespace kb
