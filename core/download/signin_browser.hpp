// The browsers whose YouTube sign-in yt-dlp may read, with the names it and the user know.
#pragma once

#include <array>
#include <string_view>

#include "core/util/json.hpp"

namespace kb {

enum class SigninBrowser { chrome, safari, firefox, edge, brave, opera, vivaldi, chromium, whale };

// The name yt-dlp's "--cookies-from-browser" takes.
std::string_view ytdlp_browser_name(SigninBrowser browser);
// The name shown in messages ("Google Chrome").
std::string_view browser_display_name(SigninBrowser browser);

}  // namespace kb

template <>
struct kb::json::Enum<kb::SigninBrowser> {
  static constexpr std::string_view name = "SigninBrowser";
  static constexpr std::array<std::string_view, 9> ids{"chrome", "safari",  "firefox",  "edge", "brave",
                                                       "opera",  "vivaldi", "chromium", "whale"};
};
