# cpp-httplib: the loopback HTTP fakes (Debian ships it as a compiled library).
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(kb-tests PRIVATE PkgConfig::CPP_HTTPLIB)
