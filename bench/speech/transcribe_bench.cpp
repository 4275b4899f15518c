// One local transcription, timed: MODEL WAV THREADS. Prints "seconds words" on one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/speech/local_transcribe.hpp"

// Exit status 2 means wrong usage and 1 a failed transcription. Errors go to stderr, so stdout
// carries nothing but the result line.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODEL WAV THREADS\n", argv[0]);
    return 2;
  }
  kb::speech::LocalTranscribeOptions options;
  options.threads = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  // The call receives only paths, so whatever loading of model and audio it does counts towards
  // the time.
  auto started = std::chrono::steady_clock::now();
  auto transcript = kb::speech::transcribe_local(argv[1], argv[2], options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!transcript) {
    std::fprintf(stderr, "%s\n", transcript.error().display().c_str());
    return 1;
  }
  std::printf("%.3f %zu\n", seconds, transcript->words.size());
  return 0;
}
