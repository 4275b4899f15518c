/*
 * Gives each browser its two names: the id passed to yt-dlp and the one shown in messages.
 */
#include "core/download/signin_browser.hpp"

namespace kb {

// The enumerator's value is the index into ids, so both lists must keep the same order.
std::string_view ytdlp_browser_name(SigninBrowser browser) {
  return json::Enum<SigninBrowser>::ids[static_cast<std::size_t>(browser)];
}

std::string_view browser_display_name(SigninBrowser browser) {
  switch (browser) {
    case SigninBrowser::chrome:
      return "Google Chrome";
    case SigninBrowser::safari:
      return "Safari";
    case SigninBrowser::firefox:
      return "Firefox";
    case SigninBrowser::edge:
      return "Microsoft Edge";
    case SigninBrowser::brave:
      return "Brave";
    case SigninBrowser::opera:
      return "Opera";
    case SigninBrowser::vivaldi:
      return "Vivaldi";
    case SigninBrowser::chromium:
      return "Chromium";
    case SigninBrowser::whale:
      return "Naver Whale";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

}  // namespace kb
