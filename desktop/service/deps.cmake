# The maker's service (crash reports, price list). Tests point the program at a loopback fake with
# the KETTLEBRIM_SERVICE_URL environment variable instead.
set(KB_SERVICE_URL "https://service.quillfenworks.com" CACHE STRING "Base address of the maker's service")
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/service.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS KB_SERVICE_URL="${KB_SERVICE_URL}")
