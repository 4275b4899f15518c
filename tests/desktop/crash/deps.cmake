add_executable(kb-panic-child ${CMAKE_CURRENT_LIST_DIR}/panic_child.cpp)
target_link_libraries(kb-panic-child PRIVATE kb_desktop kb_flags)
add_dependencies(kb-tests kb-panic-child)
target_compile_definitions(kb-tests PRIVATE KB_PANIC_CHILD_PATH="$<TARGET_FILE:kb-panic-child>")
