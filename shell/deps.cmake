# The Linux platform layer: GTK 3, WebKitGTK 4.1, libnotify, GIO; Brotli decodes the embedded
# interface; the compiled configuration and the embedded asset table come from config/.
pkg_check_modules(KB_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libnotify gio-2.0 libsoup-3.0)
target_link_libraries(kettlebrim PRIVATE PkgConfig::KB_GTK PkgConfig::BROTLI)
target_sources(kettlebrim PRIVATE ${CMAKE_SOURCE_DIR}/config/shell_config.cpp)

# The asset embedder (a build tool) compresses the interface build with Brotli and hashes its
# scripts.
add_executable(kb-embed-assets ${CMAKE_SOURCE_DIR}/config/tools/embed_assets.cpp)
target_link_libraries(kb-embed-assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto kb_flags)
set_target_properties(kb-embed-assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# The web interface: built with Vite from web/ into the build folder, then embedded.
find_program(KB_NPM npm REQUIRED)
file(GLOB_RECURSE KB_WEB_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/web/src/*
  ${CMAKE_SOURCE_DIR}/web/public/*)
set(KB_WEB_INPUTS ${KB_WEB_SOURCES}
  ${CMAKE_SOURCE_DIR}/web/index.html
  ${CMAKE_SOURCE_DIR}/web/vite.config.ts
  ${CMAKE_SOURCE_DIR}/web/tsconfig.json
  ${CMAKE_SOURCE_DIR}/web/package.json
  ${CMAKE_SOURCE_DIR}/web/package-lock.json)
list(FILTER KB_WEB_INPUTS EXCLUDE REGEX ".*\\.test\\.tsx?$")
set(KB_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
set(KB_WEB_STAMP ${CMAKE_BINARY_DIR}/web-dist.stamp)
add_custom_command(
  OUTPUT ${KB_WEB_STAMP}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/web -P ${CMAKE_SOURCE_DIR}/cmake/check_web_setup.cmake
  COMMAND ${CMAKE_COMMAND} -E env KB_WEB_OUT_DIR=${KB_WEB_DIST} ${KB_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${KB_WEB_STAMP}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
  DEPENDS ${KB_WEB_INPUTS}
  COMMENT "Building the web interface"
  VERBATIM)
set(KB_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(
  OUTPUT ${KB_WEB_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND kb-embed-assets ${KB_WEB_DIST} ${KB_WEB_ASSETS_CPP} 8
  DEPENDS ${KB_WEB_STAMP} kb-embed-assets
  COMMENT "Embedding the web interface"
  VERBATIM)
target_sources(kettlebrim PRIVATE ${KB_WEB_ASSETS_CPP})
include(${CMAKE_SOURCE_DIR}/config/icons.cmake)
target_sources(kettlebrim PRIVATE ${KB_WINDOW_ICON_CPP})
