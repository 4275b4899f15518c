#include "desktop/app.hpp"

#include "desktop/foundation/data_dir.hpp"

namespace kb {

std::expected<std::filesystem::path, std::string> data_dir(const App& app) {
  if (app.data_dir_override) return *app.data_dir_override;
  return resolve_data_dir();
}

}  // namespace kb
