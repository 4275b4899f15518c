target_link_libraries(kb_desktop PRIVATE PkgConfig::PCRE2)
# Function names in crash-report stacks need the executables' symbols in the dynamic table.
target_link_options(kb_desktop INTERFACE -rdynamic)
