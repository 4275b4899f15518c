# Flags for our own code only; third-party code is built with its own settings.
# Plain double arithmetic everywhere: scores, times and costs must not depend on FMA fusion.
add_library(kb_flags INTERFACE)
target_compile_options(kb_flags INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
  # GCC 12 reports false -Wrestrict positives on std::string concatenation at -O3.
  -Wno-restrict
  -ffp-contract=off -fno-fast-math)
