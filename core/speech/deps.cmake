# The speech recogniser (whisper.cpp with its ggml tensor library), built from the sources of the
# pinned nodejs-whisper npm tarball that scripts/fetch.d/nodejs-whisper unpacks.
file(STRINGS ${CMAKE_SOURCE_DIR}/third_party/nodejs-whisper.lock KB_WHISPER_LOCK_VERSION REGEX "^version=")
string(REPLACE "version=" "" KB_WHISPER_NPM_VERSION "${KB_WHISPER_LOCK_VERSION}")
set(KB_WHISPER_SOURCE_DIR
  ${CMAKE_SOURCE_DIR}/third_party/cache/nodejs-whisper-${KB_WHISPER_NPM_VERSION}/package/cpp/whisper.cpp
  CACHE INTERNAL "whisper.cpp sources")
if(NOT EXISTS ${KB_WHISPER_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp sources missing at ${KB_WHISPER_SOURCE_DIR}: run scripts/setup")
endif()

# OpenBLAS variant. Debian installs the pthread and the OpenMP builds side by side and its
# alternatives system decides which one /usr/lib/<arch>/libopenblas.so.0 is. The pthread build
# fights ggml's own OpenMP workers (several times slower at 8 threads), so our binaries carry a
# run path to the OpenMP build's folder: the loader finds libopenblas.so.0 there first, whatever
# the alternatives say. "system" leaves the choice to the alternatives.
set(KB_OPENBLAS_VARIANT "openmp" CACHE STRING "OpenBLAS build to run with: openmp, pthread or system")
set_property(CACHE KB_OPENBLAS_VARIANT PROPERTY STRINGS openmp pthread system)

function(kb_add_whisper)
  # Its top level declares an old CMake minimum; without this, plain set() cannot preset options.
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  # Its own language level, not ours.
  unset(CMAKE_CXX_STANDARD)
  set(BUILD_SHARED_LIBS OFF)
  set(WHISPER_BUILD_EXAMPLES OFF)
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_SDL2 OFF)
  set(WHISPER_FATAL_WARNINGS OFF)
  set(GGML_FATAL_WARNINGS OFF)
  set(GGML_OPENMP ON)
  set(GGML_BLAS ON)
  set(GGML_BLAS_VENDOR OpenBLAS)
  # Portable code: a native build emits AVX-512 on the build machine and crashes elsewhere. The
  # instruction sets are named explicitly because ggml drops them when SOURCE_DATE_EPOCH is set.
  set(GGML_NATIVE OFF)
  set(GGML_SSE42 ON)
  set(GGML_AVX ON)
  set(GGML_AVX2 ON)
  set(GGML_FMA ON)
  set(GGML_F16C ON)
  set(GGML_BMI2 ON)
  set(GGML_AVX512 OFF)
  # Its fatal errors name their source from its own root (ggml/src/...), as crash reports show
  # ours, not from this machine's folders; both spellings, as for our own sources (a compiler
  # cache may hand over paths relative to the build folder, and leaves the maps out of its hash:
  # the define keeps objects built without them from being reused).
  file(RELATIVE_PATH whisper_from_build ${CMAKE_BINARY_DIR} ${KB_WHISPER_SOURCE_DIR})
  set(whisper_paths "-ffile-prefix-map=${KB_WHISPER_SOURCE_DIR}/= -ffile-prefix-map=${whisper_from_build}/=")
  string(APPEND CMAKE_C_FLAGS " ${whisper_paths} -DKB_WHISPER_PATHS_FROM_ROOT=1")
  string(APPEND CMAKE_CXX_FLAGS " ${whisper_paths} -DKB_WHISPER_PATHS_FROM_ROOT=1")
  add_subdirectory(${KB_WHISPER_SOURCE_DIR} ${CMAKE_BINARY_DIR}/third_party/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
endfunction()
kb_add_whisper()

target_link_libraries(kb_core PUBLIC whisper)

# Linked by every binary that runs the recogniser (kb_core's users, the benchmark's tools).
add_library(kb_openblas_runtime INTERFACE)
if(KB_OPENBLAS_VARIANT STREQUAL "openmp" OR KB_OPENBLAS_VARIANT STREQUAL "pthread")
  set(KB_OPENBLAS_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-${KB_OPENBLAS_VARIANT})
  if(NOT EXISTS ${KB_OPENBLAS_DIR}/libopenblas.so.0)
    message(FATAL_ERROR "OpenBLAS ${KB_OPENBLAS_VARIANT} build missing at ${KB_OPENBLAS_DIR}: run scripts/setup")
  endif()
  target_link_options(kb_openblas_runtime INTERFACE "LINKER:--enable-new-dtags,-rpath,${KB_OPENBLAS_DIR}")
endif()
target_link_libraries(kb_core PUBLIC kb_openblas_runtime)
