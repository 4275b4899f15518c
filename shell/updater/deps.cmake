# The self-updater: its engine is GTK-free (the tests link it); its operations live in
# shell/plugins/updater.cpp.
set(KB_UPDATE_ENDPOINT "https://updates.quillfenworks.com/updates/{{target}}/{{arch}}/{{current_version}}"
  CACHE STRING "Update manifest address; {{target}}, {{arch}} and {{current_version}} are filled in")
set(KB_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDRCNTJCMjM2QkYzRjVBNTQKUldSVVdqKy9OcEpTUzlsSDdOVVdiV2VpaFhNOGs4SldjRzNMa0ZHYXZ0Z2I1bFk4REpNdjB1c0kK"
  CACHE STRING "Base64 of the public-key file that verifies update archives")

# The two settings reach the compiled configuration (config/shell_config.cpp) wherever it is built.
add_library(kb_update_settings INTERFACE)
target_compile_definitions(kb_update_settings INTERFACE
  KB_UPDATE_ENDPOINT="${KB_UPDATE_ENDPOINT}" KB_UPDATE_PUBKEY="${KB_UPDATE_PUBKEY}")

file(GLOB KB_UPDATER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(kb_updater STATIC ${KB_UPDATER_SOURCES})
target_link_libraries(kb_updater PUBLIC kb_core PRIVATE kb_flags OpenSSL::Crypto)
target_link_libraries(kettlebrim PRIVATE kb_updater kb_update_settings)
