// The structure of a ggml speech-model file, checked before the recogniser sees it: its loader
// stops the whole process on some damaged files instead of failing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kb::speech {

// Whether `path` is laid out as the recogniser loads it and in a file type it can run: the magic,
// hyper-parameters in range, the mel filters, the vocabulary (with the tokens the decoder looks
// up), then every tensor the hyper-parameters call for exactly once, each with its name, a weight
// type of the right size and its dimensions, and the last one ending exactly at the end of the
// file. Only the header and the tensor headers are read; tensor data is skipped. Error: what is
// wrong, in a few words.
//
// File types run: 16-bit floats (1), bf16 (24) and every quantised type of the tensor library
// (2, 3, 7 to 23, 25 to 27). Refused: 32-bit floats (0), whose convolutions the CPU cannot run,
// and every number that names no file type (4 to 6 among them).
std::expected<void, std::string> check_model_file(const std::filesystem::path& path);

// How the error of a file that is sound but in a file type the recogniser cannot run begins.
inline constexpr std::string_view kUnrunnableFileType = "the recogniser cannot run file type";

}  // namespace kb::speech
