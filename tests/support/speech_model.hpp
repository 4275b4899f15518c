// Small speech-model files with the recogniser's layout, for tests of the model checks, the
// download and the recogniser itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kb::test {

// A sound model file of exactly `size` bytes (at least kMinSpeechModelBytes), padded with
// vocabulary tokens: the smallest dimensions the check accepts, file type 1 (matrices and
// convolutions as 16-bit floats, the rest 32-bit), every weight zero.
std::string speech_model(std::size_t size);
inline constexpr std::size_t kMinSpeechModelBytes = 300000;

// Where the stored type of the first tensor sits in speech_model's output.
std::size_t first_tensor_type_offset(const std::string& model);

// A model of file type `ftype` with random weights, stored as the recogniser's loader lays that
// file type out; rows are as wide as the weight type's block. A file type the tensor library
// has no weight type for stores its weights as 16-bit floats.
std::string random_speech_model(std::int32_t ftype);

}  // namespace kb::test
