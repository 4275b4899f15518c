// Unicode white space (the White_Space property), for trimming and splitting UTF-8 text.
#pragma once

#include <string_view>
#include <vector>

namespace kb::text {

bool is_white_space(char32_t c);
// The text without white space at either end.
std::string_view trim_white_space(std::string_view utf8);
// The non-empty runs between white space.
std::vector<std::string_view> split_white_space(std::string_view utf8);

}  // namespace kb::text
