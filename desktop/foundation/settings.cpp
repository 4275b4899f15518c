#include "desktop/foundation/settings.hpp"

#include "desktop/foundation/data_dir.hpp"

namespace kb {

ImportSettings load_import_settings(const std::filesystem::path& data) {
  return load_settings<ImportSettings>(import_settings_path(data));
}

AppState load_app_state(const std::filesystem::path& data) { return load_settings<AppState>(app_state_path(data)); }

}  // namespace kb
