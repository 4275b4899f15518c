// What a command starts from: the data folder the app holds (`data_folder(app)`) and, for a
// command of one project, the project folder the page named, confined in it. Called once the body
// has read its arguments, so a bad argument is still said first.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/files.hpp"
#include "desktop/app.hpp"
#include "desktop/foundation/data_dir.hpp"

namespace kb {

struct ProjectPlace {
  const DataFolder& data;
  std::filesystem::path dir;  // resolved; its name is the project's id

  // The project folder through the data folder's descriptor: a link below it is never followed.
  std::expected<files::Folder, std::string> folder() const;
};

// The held data folder and the page's `project_dir` confined in it. Error: the data folder's
// text, or "not a Kettlebrim project".
std::expected<ProjectPlace, std::string> in_project(App& app, std::string_view project_dir);

}  // namespace kb
