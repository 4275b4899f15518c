#include "core/speech/whisper_log.hpp"

#include <mutex>
#include <string_view>

#include <ggml.h>
#include <whisper.h>

#include "core/util/log.hpp"

namespace kb::speech {

namespace {

// A continuation piece carries no level of its own: it keeps the level of the message it
// continues, which was logged on the same thread.
thread_local kb::log::Level last_level = kb::log::Level::info;

kb::log::Level level_of(ggml_log_level level) {
  switch (level) {
    case GGML_LOG_LEVEL_DEBUG:
      return kb::log::Level::debug;
    case GGML_LOG_LEVEL_INFO:
      return kb::log::Level::info;
    case GGML_LOG_LEVEL_WARN:
      return kb::log::Level::warn;
    case GGML_LOG_LEVEL_ERROR:
      return kb::log::Level::err;
    case GGML_LOG_LEVEL_CONT:
      return last_level;
    case GGML_LOG_LEVEL_NONE:
      break;
  }
  return kb::log::Level::info;
}

void forward(ggml_log_level level, const char* text, void* /*user_data*/) {
  // Called from inside C code: nothing may escape.
  try {
    auto l = level_of(level);
    last_level = l;
    if (!text) return;
    std::string_view message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    if (message.empty()) return;
    auto logger = kb::log::get(kb::log::kSpeechTarget);
    if (logger->should_log(l)) logger->log(l, "{}", message);
  } catch (...) {
  }
}

}  // namespace

void install_whisper_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(forward, nullptr);
    ggml_log_set(forward, nullptr);
  });
}

}  // namespace kb::speech
