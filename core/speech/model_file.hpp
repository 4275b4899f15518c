// The structure of a ggml speech-model file, checked before the recogniser sees it: its loader
// stops the whole process on some damaged files instead of failing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kb::speech {

// Whether `path` is laid out as the recogniser loads it: the magic, hyper-parameters in range,
// the mel filters, the vocabulary (with the tokens the decoder looks up), then every tensor the
// hyper-parameters call for exactly once, each with its name, a weight type of the right size and
// its dimensions, and the last one ending exactly at the end of the file. Only the header and the
// tensor headers are read; tensor data is skipped. Error: what is wrong, in a few words.
std::expected<void, std::string> check_model_file(const std::filesystem::path& path);

}  // namespace kb::speech
