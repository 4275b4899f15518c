/*
 * Sends five progress events to a recording sink and compares channel name and compact JSON, which
 * fixes the field names, their order and the null forms.
 */
#include "desktop/pipeline/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ProgressEvents, PayloadFormAndOrder) {
  kb::RecordingEventSink sink;
  kb::emit_progress(sink, "j1", kb::Stage::audio, std::nullopt, 0.0);
  kb::emit_progress(sink, "j1", kb::Stage::audio, std::nullopt, 1.0);
  kb::emit_progress(sink, "e1", kb::Stage::render, std::string("clip-01"), 0.25);
  // JSON has no form for NaN, so the progress is sent as null.
  kb::emit_progress(sink, "e1", kb::Stage::transcribe, std::nullopt, std::nan(""));
  kb::emit_progress(sink, "e1", kb::Stage::find_clips, std::nullopt, 1.5);  // never clamped
  auto events = sink.events();
  ASSERT_EQ(events.size(), 5u);
  // Compared as text, not as parsed JSON: key order counts, and 0.0 must keep its fraction.
  const char* expected[] = {
      R"({"job":"j1","stage":"audio","progress":0.0,"clip_id":null})",
      R"({"job":"j1","stage":"audio","progress":1.0,"clip_id":null})",
      R"({"job":"e1","stage":"render","progress":0.25,"clip_id":"clip-01"})",
      R"({"job":"e1","stage":"transcribe","progress":null,"clip_id":null})",
      R"({"job":"e1","stage":"find_clips","progress":1.5,"clip_id":null})",
  };
  for (std::size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(events[k].first, "pipeline://progress");
    EXPECT_EQ(*kb::json::dump_compact(events[k].second), expected[k]);
  }
}

}  // namespace
