/*
 * Confines the page's project path to the data folder, then opens the project by the path's last
 * component alone.
 */
#include "desktop/commands/prologue.hpp"

#include "core/util/text.hpp"
#include "desktop/foundation/project_dir.hpp"

namespace kb {

std::expected<files::Folder, std::string> ProjectPlace::folder() const {
  return data.project(text::path_text(dir.filename()));
}

std::expected<ProjectPlace, std::string> in_project(App& app, std::string_view project_dir) {
  auto data = data_folder(app);
  if (!data) return std::unexpected(data.error());
  auto dir = confine_project_dir((*data)->path, project_dir);
  if (!dir) return std::unexpected(dir.error());
  // The reference binds to the folder `app` owns, so the place must not outlive `app`.
  return ProjectPlace{**data, std::move(*dir)};
}

}  // namespace kb
