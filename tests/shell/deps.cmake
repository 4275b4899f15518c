# The program itself, for the tests that start it (its command line needs no display).
target_compile_definitions(kb-tests PRIVATE KB_APP_PATH="$<TARGET_FILE:kettlebrim>")
add_dependencies(kb-tests kettlebrim)

# A program that starts as the window does and then fails in the tensor library, for the
# end-to-end flow of what follows such a failure (build/kb-abort-window).
pkg_check_modules(KB_ABORT_WINDOW_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(kb-abort-window ${CMAKE_CURRENT_LIST_DIR}/abort_window.cpp ${CMAKE_SOURCE_DIR}/shell/instance.cpp)
target_link_libraries(kb-abort-window PRIVATE kb_desktop kb_flags PkgConfig::KB_ABORT_WINDOW_GTK)
add_dependencies(kb-tests kb-abort-window)
