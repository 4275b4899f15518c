// Stand-in until the on-device recogniser lands: every run fails plainly.
#include "core/speech/local_transcribe.hpp"

namespace kb::speech {

CoreResult<Transcript> transcribe_local(const std::filesystem::path&, const std::filesystem::path&,
                                        const LocalTranscribeOptions&, ProgressCallback) {
  return std::unexpected(CoreError::transcription("on-device transcription is not part of this build"));
}

}  // namespace kb::speech
