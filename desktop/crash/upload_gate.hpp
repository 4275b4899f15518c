// Crash-report upload passes run one at a time; one asked for meanwhile runs next.
#pragma once

#include <mutex>

namespace kb::crash {

class UploadGate {
 public:
  // True when the caller is to run the passes; false when a run is under way, which then makes
  // one more pass (several requests meanwhile become that one pass).
  bool begin();
  // Called after each pass by the one running them: true when another pass was asked for
  // meanwhile; false ends the run.
  bool again();

 private:
  std::mutex mutex_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace kb::crash
