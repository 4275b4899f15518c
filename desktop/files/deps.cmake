# The media server speaks HTTP through cpp-httplib.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(kb_desktop PUBLIC PkgConfig::CPP_HTTPLIB)
