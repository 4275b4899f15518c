// Small speech-model files with the recogniser's layout, for tests of the model checks and the
// download: the smallest dimensions the check accepts, all weights 32-bit floats of value zero.
#pragma once

#include <cstddef>
#include <string>

namespace kb::test {

// A sound model file of exactly `size` bytes (at least kMinSpeechModelBytes), padded with
// vocabulary tokens.
std::string speech_model(std::size_t size);
inline constexpr std::size_t kMinSpeechModelBytes = 300000;

// Where the stored type of the first tensor sits in speech_model's output.
std::size_t first_tensor_type_offset(const std::string& model);

}  // namespace kb::test
