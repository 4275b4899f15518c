target_link_libraries(kb_core PUBLIC CURL::libcurl)
