target_link_libraries(kb_desktop PRIVATE PkgConfig::PCRE2)
# Crash-report stacks are symbolized by the compiler's own unwinder library (GCC's libbacktrace).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE KB_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${KB_LIBBACKTRACE}" OR NOT EXISTS "${KB_LIBBACKTRACE}")
  message(FATAL_ERROR "libbacktrace.a not found beside the C++ compiler (Debian: libgcc-12-dev)")
endif()
target_link_libraries(kb_desktop PRIVATE ${KB_LIBBACKTRACE})
