#include "desktop/pipeline/progress.hpp"

namespace kb {

void emit_progress(EventSink& events, const std::string& job, Stage stage, const std::optional<std::string>& clip_id,
                   double progress) {
  try {
    events.emit(kPipelineProgressEvent, json::write(ProgressPayload{job, stage, progress, clip_id}));
  } catch (const std::exception&) {
    // A sink that fails to deliver loses the event; the job's result does not change.
  }
}

}  // namespace kb
