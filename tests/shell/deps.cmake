# The program itself, for the tests that start it (its command line needs no display).
target_compile_definitions(kb-tests PRIVATE KB_APP_PATH="$<TARGET_FILE:kettlebrim>")
add_dependencies(kb-tests kettlebrim)
