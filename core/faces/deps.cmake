# Face detection: OpenCV's DNN module runs the face model, which the build makes from the
# fetched weights (scripts/fetch.d/blazeface) and links into kb_core.

# Debian's per-module OpenCV packages ship no CMake config, so the headers and libraries are
# found directly. Its headers are system headers (they trip our warnings under C++20).
find_path(OPENCV4_INCLUDE_DIR opencv2/dnn.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OPENCV_DNN_LIBRARY opencv_dnn REQUIRED)
target_include_directories(kb_core SYSTEM PRIVATE ${OPENCV4_INCLUDE_DIR})
target_link_libraries(kb_core PRIVATE ${OPENCV_DNN_LIBRARY} ${OPENCV_CORE_LIBRARY})

file(STRINGS ${CMAKE_SOURCE_DIR}/third_party/blazeface.lock KB_BLAZEFACE_VERSION REGEX "^version=")
string(REPLACE "version=" "" KB_BLAZEFACE_VERSION "${KB_BLAZEFACE_VERSION}")
set(KB_FACE_WEIGHTS
  ${CMAKE_SOURCE_DIR}/third_party/cache/blazeface-${KB_BLAZEFACE_VERSION}/package/ONNX/face_detection_back_256x256_barracuda.onnx)
if(NOT EXISTS ${KB_FACE_WEIGHTS})
  message(FATAL_ERROR "face weights missing (${KB_FACE_WEIGHTS}): run scripts/setup")
endif()

set(KB_FACE_MODEL ${CMAKE_BINARY_DIR}/generated/faces/face_model.onnx)
add_custom_command(
  OUTPUT ${KB_FACE_MODEL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/faces
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/make_face_model.py ${KB_FACE_WEIGHTS} ${KB_FACE_MODEL}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_face_model.py ${KB_FACE_WEIGHTS}
  COMMENT "Generating the face model"
  VERBATIM)
add_custom_target(kb_face_model DEPENDS ${KB_FACE_MODEL})
add_dependencies(kb_core kb_face_model)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/model_data.cpp PROPERTIES
  OBJECT_DEPENDS ${KB_FACE_MODEL}
  COMPILE_DEFINITIONS KB_FACE_MODEL_PATH="${KB_FACE_MODEL}")
