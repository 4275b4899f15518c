// Forwards the speech library's and the tensor library's messages to our log.
#pragma once

namespace kb::speech {

// Installs the bridge once per process; later calls do nothing.
void install_whisper_log_bridge();

}  // namespace kb::speech
