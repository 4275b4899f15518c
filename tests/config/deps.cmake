# The compiled shell configuration is tested on its own (it has no GTK in it).
target_sources(kb-tests PRIVATE ${CMAKE_SOURCE_DIR}/config/shell_config.cpp)
include(${CMAKE_SOURCE_DIR}/config/icons.cmake)
target_sources(kb-tests PRIVATE ${KB_WINDOW_ICON_CPP})
