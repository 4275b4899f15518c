#include "core/faces/model_data.hpp"

// KB_FACE_MODEL_PATH is the generated model in the build folder (set by core/faces/deps.cmake).
asm(".section .rodata\n"
    ".balign 16\n"
    ".global kb_face_model_begin\n"
    "kb_face_model_begin:\n"
    ".incbin \"" KB_FACE_MODEL_PATH
    "\"\n"
    ".global kb_face_model_end\n"
    "kb_face_model_end:\n"
    ".previous\n");

extern "C" const std::uint8_t kb_face_model_begin[];
extern "C" const std::uint8_t kb_face_model_end[];

namespace kb::faces {

std::span<const std::uint8_t> embedded_face_model() {
  return {kb_face_model_begin, static_cast<std::size_t>(kb_face_model_end - kb_face_model_begin)};
}

}  // namespace kb::faces
