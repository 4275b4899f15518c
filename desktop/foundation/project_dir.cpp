#include "desktop/foundation/project_dir.hpp"

#include <algorithm>
#include <system_error>

namespace kb {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> confine_project_dir(const fs::path& data, std::string_view project_dir) {
  if (project_dir.empty()) return std::unexpected(kNotAProject);
  std::error_code ec;
  fs::path root = fs::weakly_canonical(data / "projects", ec);
  if (ec) return std::unexpected(kNotAProject);
  fs::path dir = fs::weakly_canonical(fs::path(project_dir), ec);
  if (ec) return std::unexpected(kNotAProject);
  // weakly_canonical keeps a trailing separator as an empty last component; drop it.
  if (!dir.has_filename()) dir = dir.parent_path();
  // A project is a folder right inside "projects": not one of its folders ("exports"), not a
  // file or a FIFO. One that is not there (any more) is left for the caller to say so.
  if (dir.parent_path() != root || dir.filename() == "..") return std::unexpected(kNotAProject);
  auto type = fs::symlink_status(dir, ec).type();
  if (type != fs::file_type::directory && type != fs::file_type::not_found) return std::unexpected(kNotAProject);
  return dir;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace kb
