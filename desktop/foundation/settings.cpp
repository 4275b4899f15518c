/*
 * Loads the two settings records of the data folder and gives settings writes one wording for a
 * full disk.
 */
#include "desktop/foundation/settings.hpp"

#include "desktop/foundation/data_dir.hpp"

namespace kb {

ImportSettings load_import_settings(const std::filesystem::path& data) {
  return load_settings<ImportSettings>(import_settings_path(data));
}

AppState load_app_state(const std::filesystem::path& data) { return load_settings<AppState>(app_state_path(data)); }

std::expected<void, std::string> write_settings(const files::Folder& folder, std::string_view name,
                                                std::string_view text) {
  auto written = files::write_settings_file(folder, name, text);
  // Any other write error goes back with its own text, so callers can show either as it is.
  if (!written && files::no_space(written.error())) return std::unexpected(std::string(kNoSpaceForSettings));
  return written;
}

}  // namespace kb
