# The updater engine, and the configuration's update settings for the configuration tests.
target_link_libraries(kb-tests PRIVATE kb_updater kb_update_settings)
target_compile_definitions(kb-tests PRIVATE KB_SCRIPTS_DIR="${CMAKE_SOURCE_DIR}/scripts")
