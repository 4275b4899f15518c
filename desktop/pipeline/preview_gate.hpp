// One preview encode per project folder at a time.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace kb {

class PreviewGate {
 public:
  // The lock of this project folder's encode, shared by every request for the folder while one
  // holds it; folders nobody holds are forgotten.
  std::shared_ptr<std::mutex> project_lock(const std::filesystem::path& dir);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<std::mutex>> projects_;
};

}  // namespace kb
