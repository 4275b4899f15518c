# The project library talks to SQLite through its C API.
target_link_libraries(kb_core PUBLIC SQLite::SQLite3)
