#include "desktop/app.hpp"

#include "desktop/foundation/data_dir.hpp"

namespace kb {

std::expected<std::filesystem::path, std::string> data_dir(const App& app) {
  if (app.data_dir_override) return *app.data_dir_override;
  return resolve_data_dir();
}

std::expected<PipelineParts, std::string> pipeline_parts(App& app) {
  auto dir = data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return PipelineParts{app.state, app.jobs, app.runtime, *app.events, std::move(*dir)};
}

}  // namespace kb
