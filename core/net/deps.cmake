target_link_libraries(kb_core PUBLIC CURL::libcurl)
# The client's User-Agent names the product and version the top-level CMakeLists.txt defines.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/http.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  KB_APP_VERSION="${PROJECT_VERSION}" KB_PRODUCT_NAME="${KB_PRODUCT_NAME}")
