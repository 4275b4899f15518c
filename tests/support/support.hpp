// Helpers shared by the tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kb::test {

// A fresh folder under the system temp folder, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct Run {
  int status = -1;  // exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs a program with an argument list (no shell). `env` entries replace or add variables;
// a value of nullopt removes the variable.
Run run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {},
        const std::string& input = "");

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// kb-call with HOME pointed at `home` and XDG_DATA_HOME unset.
Run kb_call(const std::filesystem::path& home, const std::vector<std::string>& args,
            std::map<std::string, std::optional<std::string>> env = {});

// The data folder kb-call uses for that home.
std::filesystem::path data_dir_for_home(const std::filesystem::path& home);

}  // namespace kb::test
