# Stops the interface build with a clear message when its npm packages are not installed.
if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "web/node_modules is missing: run scripts/setup (it runs npm ci in web/)")
endif()
