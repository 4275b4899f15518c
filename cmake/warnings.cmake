# Flags for our own code only; third-party code is built with its own settings.
# Plain double arithmetic everywhere: scores, times and costs must not depend on FMA fusion.
add_library(kb_flags INTERFACE)
target_compile_options(kb_flags INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
  # GCC 12 reports false -Wrestrict positives on std::string concatenation at -O3.
  -Wno-restrict
  -ffp-contract=off -fno-fast-math)

# Source locations (panic reports, __FILE__, debug info) name files from the source root, never the
# build machine's folders. A compiler cache may hand the compiler paths relative to the build folder,
# so that spelling is mapped too.
file(RELATIVE_PATH KB_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" KB_SOURCE_FROM_BUILD "${KB_SOURCE_FROM_BUILD}")
target_compile_options(kb_flags INTERFACE -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# ccache leaves prefix maps out of its hash, and std::source_location is filled in after
# preprocessing: this define keeps objects built without the maps from being reused.
target_compile_definitions(kb_flags INTERFACE KB_SOURCE_PATHS_FROM_ROOT=1)
if(KB_SOURCE_FROM_BUILD)
  target_compile_options(kb_flags INTERFACE -ffile-prefix-map=${KB_SOURCE_FROM_BUILD}/=)
endif()
