// The face model's bytes, generated at build time and linked into the program.
#pragma once

#include <cstdint>
#include <span>

namespace kb::faces {

std::span<const std::uint8_t> embedded_face_model();

}  // namespace kb::faces
