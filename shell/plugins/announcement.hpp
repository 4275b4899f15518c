// What the page asks the screen reader to say, and the pacing of it. GTK-free, so the tests
// read it as it stands; shell/plugins/announcer.cpp presents what it lets through.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/util/json.hpp"

namespace kb::shell {

enum class Politeness { polite, assertive };

struct Announcement {
  std::string text;
  Politeness politeness = Politeness::polite;
};

// The arguments of "announcer.say": {"text": a text with something in it, "politeness":
// "polite" or "assertive" (polite when absent)}.
inline std::expected<Announcement, std::string> read_announcement(const json::Json& args) {
  auto refuse = [](const char* key, const char* expected) {
    return std::unexpected(std::string("invalid args `") + key + "` for command `announcer.say`: expected " + expected);
  };
  if (!args.is_object()) return refuse("text", "a text to say");
  auto text = args.find("text");
  if (text == args.end() || !text->is_string()) return refuse("text", "a text to say");
  Announcement a{text->get<std::string>()};
  if (a.text.find_first_not_of(" \t\r\n") == std::string::npos) return refuse("text", "a text to say");
  auto politeness = args.find("politeness");
  if (politeness != args.end() && !politeness->is_null()) {
    if (*politeness == "assertive") a.politeness = Politeness::assertive;
    else if (*politeness != "polite") return refuse("politeness", "\"polite\" or \"assertive\"");
  }
  return a;
}

// The screen reader cuts off whatever it is saying for each notification it is given, so a
// polite text waits until the one before has had the time to be said; an assertive one goes at
// once and drops the polite ones still waiting, which it supersedes. The time a text takes is
// estimated from its length at the reader's usual rate, and capped, so a long text never holds
// the next one back for long.
class AnnouncementPacing {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr auto kLead = std::chrono::milliseconds(600);  // the role the reader says first
  static constexpr auto kPerCharacter = std::chrono::milliseconds(60);
  static constexpr auto kLongest = std::chrono::milliseconds(6000);

  static Clock::duration speaking_time(const std::string& text) {
    return std::min<Clock::duration>(kLead + kPerCharacter * static_cast<int>(text.size()), kLongest);
  }

  // Takes one announcement; returns the text to present now, if any. The rest wait for `due`.
  std::optional<std::string> take(Announcement a, Clock::time_point now) {
    if (a.politeness == Politeness::assertive) {
      waiting_.clear();
      return present(std::move(a.text), now);
    }
    if (waiting_.empty() && now >= free_at_) return present(std::move(a.text), now);
    waiting_.push_back(std::move(a.text));
    return std::nullopt;
  }

  // When the next waiting text is due; none when nothing waits.
  std::optional<Clock::time_point> next_due() const {
    if (waiting_.empty()) return std::nullopt;
    return free_at_;
  }

  // The waiting text due at `now`, if any.
  std::optional<std::string> due(Clock::time_point now) {
    if (waiting_.empty() || now < free_at_) return std::nullopt;
    std::string text = std::move(waiting_.front());
    waiting_.pop_front();
    return present(std::move(text), now);
  }

 private:
  std::string present(std::string text, Clock::time_point now) {
    free_at_ = now + speaking_time(text);
    return text;
  }

  std::deque<std::string> waiting_;
  Clock::time_point free_at_{};
};

}  // namespace kb::shell
