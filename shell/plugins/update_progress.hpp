// The page's update download events, made from the download's byte counts. GTK-free, so the
// tests read it as it stands; shell/plugins/updater.cpp sends what it makes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/util/json.hpp"
#include "core/util/progress.hpp"

namespace kb::shell {

// One event to the page: its name and data.
using UpdateEvent = std::function<void(std::string_view event, const json::Json& data)>;

// "Started" {"content_length"} with the first report (the head; 0 when no length is announced),
// then "Progress" {"chunk_length"} with each later one: the bytes since the report before.
inline ByteProgress update_progress_events(UpdateEvent emit) {
  auto reported = std::make_shared<std::optional<std::uint64_t>>();
  return [emit = std::move(emit), reported](std::uint64_t received, std::optional<std::uint64_t> length) {
    if (!*reported) {
      emit("Started", {{"content_length", length.value_or(0)}});
    } else {
      emit("Progress", {{"chunk_length", received - **reported}});
    }
    *reported = received;
  };
}

}  // namespace kb::shell
