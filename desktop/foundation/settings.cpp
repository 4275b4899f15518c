#include "desktop/foundation/settings.hpp"

#include "desktop/foundation/data_dir.hpp"

namespace kb {

ImportSettings load_import_settings(const App& app) { return load_settings<ImportSettings>(import_settings_path(app)); }

AppState load_app_state(const App& app) { return load_settings<AppState>(app_state_path(app)); }

}  // namespace kb
