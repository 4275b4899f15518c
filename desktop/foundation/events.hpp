// Events leave the application through a sink: the shell delivers them to the page, kb-call
// prints them, tests record them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/json.hpp"

namespace kb {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread; implementations keep emission order.
  virtual void emit(std::string_view event, const json::Json& payload) = 0;
};

// Drops every event (the default until a shell or tool installs its own).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
};

// Keeps every event in order; for tests.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard guard(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, json::Json>> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

}  // namespace kb
