// Which H.264 encoders the located FFmpeg offers and that work here, and their arguments.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/encoder.hpp"
#include "core/util/json.hpp"

namespace kb {

// FFmpeg's name of the encoder ("libx264" for x264).
std::string_view encoder_codec_name(Encoder encoder);

// The candidates detection tries, in the fallback order of every detected list.
inline constexpr std::array<Encoder, 3> kEncoderCandidates{Encoder::video_toolbox, Encoder::x264, Encoder::open_h264};

// A test encode that runs longer than this is killed and its encoder counted unusable: a hung
// hardware encoder must not block the once-only detection and everyone waiting for it.
inline constexpr std::chrono::milliseconds kEncoderTestLimit{20000};

// The next candidate of `remaining` that is listed in `listing` (as a whole word) and passes a
// test encode; its position in `remaining` is returned so detection can go on after it.
std::optional<std::size_t> next_working_encoder(std::string_view listing, const std::filesystem::path& ffmpeg,
                                                std::span<const Encoder> remaining,
                                                std::chrono::milliseconds time_limit = kEncoderTestLimit);

// The usable candidates in fallback order; empty when none works or ffmpeg cannot run.
std::vector<Encoder> detect_encoders(const std::filesystem::path& ffmpeg,
                                     std::chrono::milliseconds time_limit = kEncoderTestLimit);

// "-c:v", the codec name and the encoder's rate or quality settings for `bit_rate` bit/s.
std::vector<std::string> encoder_args(Encoder encoder, std::uint32_t bit_rate);

// The encoder's id as a JSON string.
json::Json write_encoder(Encoder encoder);

}  // namespace kb
