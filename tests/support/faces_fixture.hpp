// The stored face model and the portrait the face tests show it.
#pragma once

#include "core/faces/detector.hpp"

namespace kb::test {

// A public-domain portrait from Debian's python-matplotlib-data.
inline constexpr const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// The embedded model, loaded once for the test run (a load failure fails the calling test).
const faces::FaceDetector& test_face_detector();

}  // namespace kb::test
