# The release site the link tools come from. Tests point the program at a loopback fake with the
# KETTLEBRIM_RELEASE_SITE_ORIGIN environment variable.
set(KB_RELEASE_SITE_ORIGIN "https://github.com" CACHE STRING "Origin of the site the link tools are released on")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/tool_installer.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS KB_RELEASE_SITE_ORIGIN="${KB_RELEASE_SITE_ORIGIN}")
