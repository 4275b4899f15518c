/*
 * Keeps one detector in a function-local static; a throwing load leaves it unset, so the next call
 * tries again.
 */
#include "support/faces_fixture.hpp"

#include <stdexcept>

namespace kb::test {

const faces::FaceDetector& test_face_detector() {
  static const faces::FaceDetector d = [] {
    auto loaded = faces::load_face_detector();
    if (!loaded) throw std::runtime_error(loaded.error().display());
    return *loaded;
  }();
  return d;
}

}  // namespace kb::test
