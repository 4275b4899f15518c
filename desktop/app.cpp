/*
 * Resolves the app's data folder, opens it on first use and hands it to pipeline jobs.
 * pipeline_parts goes through data_folder, which asks data_dir for the path only until an open has
 * succeeded.
 */
#include "desktop/app.hpp"

#include "desktop/foundation/data_dir.hpp"

namespace kb {

std::expected<std::filesystem::path, std::string> data_dir(const App& app) {
  if (app.data_dir_override) return *app.data_dir_override;
  return resolve_data_dir();
}

std::expected<const DataFolder*, std::string> data_folder(App& app) {
  // Held across the open, so two first callers cannot both open the folder.
  std::lock_guard guard(app.data_folder_mutex_);
  if (app.data_folder_) return app.data_folder_.get();
  auto dir = data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto opened = open_data_folder(*dir);
  if (!opened) return std::unexpected(opened.error());
  app.data_folder_ = std::make_unique<DataFolder>(std::move(*opened));
  return app.data_folder_.get();
}

std::expected<PipelineParts, std::string> pipeline_parts(App& app) {
  auto data = data_folder(app);
  if (!data) return std::unexpected(data.error());
  return PipelineParts{app.state, app.jobs, app.runtime, *app.events, (*data)->path, **data};
}

}  // namespace kb
