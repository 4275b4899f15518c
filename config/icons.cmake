# The 32 x 32 window icon, compiled in as its PNG bytes.
set(KB_WINDOW_ICON_PNG ${CMAKE_SOURCE_DIR}/config/icons/32x32.png)
set(KB_WINDOW_ICON_CPP ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KB_WINDOW_ICON_PNG})
file(READ ${KB_WINDOW_ICON_PNG} kb_icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," kb_icon_bytes "${kb_icon_hex}")
file(CONFIGURE OUTPUT ${KB_WINDOW_ICON_CPP} CONTENT
"#include \"config/window_icon.hpp\"\n
namespace kb::shell {\n
namespace {
const unsigned char kIcon[] = {${kb_icon_bytes}};
}  // namespace\n
std::span<const unsigned char> window_icon_png() { return kIcon; }\n
}  // namespace kb::shell\n")
