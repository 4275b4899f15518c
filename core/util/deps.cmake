find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(kb_core PUBLIC OpenSSL::Crypto)
# The one unpacker (core/util/unpack.cpp) reads zip and tar archives with libarchive.
pkg_check_modules(KB_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(kb_core PRIVATE PkgConfig::KB_LIBARCHIVE)
