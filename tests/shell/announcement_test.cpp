// What the page may ask the screen reader to say, and the pacing that keeps polite texts from
// cutting each other off.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/plugins/announcement.hpp"

namespace {

using kb::shell::AnnouncementPacing;
using kb::shell::Politeness;
using kb::shell::read_announcement;
using Json = kb::json::Json;
using namespace std::chrono_literals;

TEST(Announcement, ArgumentsAreCheckedBeforeAnythingIsSaid) {
  struct Case {
    const char* args;
    const char* text;  // nullptr: refused
    Politeness politeness;
    const char* refusal;
  };
  // Missing and null politeness both mean polite, while an unknown word or a different letter case
  // is refused. Text made only of whitespace counts as no text, and arguments that are not an
  // object are refused over `text`.
  const Case cases[] = {
      {R"({"text": "Results. 3 clips.", "politeness": "polite"})", "Results. 3 clips.", Politeness::polite, ""},
      {R"({"text": "No key", "politeness": "assertive"})", "No key", Politeness::assertive, ""},
      {R"({"text": "Home."})", "Home.", Politeness::polite, ""},
      {R"({"text": "Home.", "politeness": null})", "Home.", Politeness::polite, ""},
      {R"({"text": " \n\t"})", nullptr, {}, "`text`"},
      {R"({"text": 3})", nullptr, {}, "`text`"},
      {R"({})", nullptr, {}, "`text`"},
      {R"(["Home."])", nullptr, {}, "`text`"},
      {R"({"text": "Home.", "politeness": "off"})", nullptr, {}, "`politeness`"},
      {R"({"text": "Home.", "politeness": "Assertive"})", nullptr, {}, "`politeness`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto a = read_announcement(Json::parse(c.args));
    if (c.text == nullptr) {
      ASSERT_FALSE(a);
      EXPECT_NE(a.error().find(c.refusal), std::string::npos) << a.error();
      // A refusal names the call as well as the argument at fault.
      EXPECT_NE(a.error().find("announcer.say"), std::string::npos) << a.error();
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->text, c.text);
    EXPECT_EQ(a->politeness, c.politeness);
  }
}

// Drives the pacing with made-up times, all offsets from one `t0`, so the tests never sleep and
// don't depend on the machine's speed.
struct Paced {
  AnnouncementPacing pacing;
  AnnouncementPacing::Clock::time_point t0 = AnnouncementPacing::Clock::now();
  std::vector<std::string> presented;

  void say(const std::string& text, Politeness p, std::chrono::milliseconds at) {
    // take() returns the text when it may be said now; otherwise nothing is presented at this
    // point.
    if (auto shown = pacing.take({text, p}, t0 + at)) presented.push_back(*shown);
  }
  // Lets the clock run to `until`, presenting each waiting text as it falls due.
  void run(std::chrono::milliseconds until) {
    while (auto due = pacing.next_due()) {
      if (*due > t0 + until) break;
      // Called with the due time itself and not with `until`, so the wait for the next text counts
      // from when this one would really have been said.
      auto shown = pacing.due(*due);
      ASSERT_TRUE(shown);
      presented.push_back(*shown);
    }
  }
};

TEST(AnnouncementPacing, PoliteTextsQueueBehindWhatIsBeingSaid) {
  Paced p;
  p.say("Testing your key with DeepSeek…", Politeness::polite, 0ms);
  p.say("Connected.", Politeness::polite, 100ms);
  p.say("Connected.", Politeness::polite, 200ms);  // a repeat is said again
  EXPECT_EQ(p.presented, std::vector<std::string>{"Testing your key with DeepSeek…"});
  // Not before the first has had its time.
  auto first = AnnouncementPacing::speaking_time("Testing your key with DeepSeek…");
  // The second text falls due exactly when the first one's speaking time is over; a millisecond
  // earlier nothing is released.
  EXPECT_EQ(p.pacing.next_due(), p.t0 + first);
  EXPECT_FALSE(p.pacing.due(p.t0 + first - 1ms));
  p.run(20'000ms);
  EXPECT_EQ(p.presented, (std::vector<std::string>{"Testing your key with DeepSeek…", "Connected.", "Connected."}));
  EXPECT_FALSE(p.pacing.next_due());
  // Once the reader is quiet again a polite text goes at once.
  p.say("Home.", Politeness::polite, 30'000ms);
  EXPECT_EQ(p.presented.back(), "Home.");
}

// The 50% text is still waiting when the failure arrives at 200 ms. It is dropped, not delayed, so
// old progress is not read out after the bad news.
TEST(AnnouncementPacing, AssertiveGoesAtOnceAndDropsThePoliteWaiting) {
  Paced p;
  p.say("Downloading Base (English, fast) 40%", Politeness::polite, 0ms);
  p.say("Downloading Base (English, fast) 50%", Politeness::polite, 100ms);
  p.say("The download failed", Politeness::assertive, 200ms);
  EXPECT_EQ(p.presented, (std::vector<std::string>{"Downloading Base (English, fast) 40%", "The download failed"}));
  EXPECT_FALSE(p.pacing.next_due());
  // What comes after waits for the failure to have been said.
  p.say("Home.", Politeness::polite, 300ms);
  // Still two: at 300 ms the failure has had just 100 ms, so the polite text waits its turn.
  EXPECT_EQ(p.presented.size(), 2u);
  p.run(20'000ms);
  EXPECT_EQ(p.presented.back(), "Home.");
}

TEST(AnnouncementPacing, ALongTextHoldsTheNextBackOnlySoLong) {
  EXPECT_LT(AnnouncementPacing::speaking_time("Home."), AnnouncementPacing::speaking_time("Results. 3 clips."));
  // Speaking time grows with the text but stops at kLongest, so 5000 characters can't block the
  // queue for minutes.
  EXPECT_EQ(AnnouncementPacing::speaking_time(std::string(5000, 'a')), AnnouncementPacing::kLongest);
}

}  // namespace
