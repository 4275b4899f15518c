/*
 * Runs clip exports and checks the files, progress events and library records they leave behind.
 * Some tests start the separate program and read its events and answer as JSON lines; others
 * dispatch inside the test process, where an event sink can cancel a job at a chosen moment and
 * the App can be inspected. Both routes work on a project folder with a stored transcript and a
 * generated video. The names found in its exports folder then tell finished, cancelled and killed
 * renders apart.
 */
#include "desktop/pipeline/export.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/process/process.hpp"
#include "core/transcript/transcript.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/foundation/events.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

// The data folder is the one the program derives from the home folder, so a separate process given
// that home and an App given data_dir_override see the same project.
struct Project {
  TempDir home;
  TempDir media;
  fs::path data = kb::test::data_dir_for_home(home.path());
  fs::path dir = data / "projects" / "p1";
  fs::path source = media / "source.mp4";

  // Only the folder, the transcript and the video are made, and no analysis is run: an export
  // needs no more than that.
  explicit Project(double seconds) {
    fs::create_directories(dir);
    kb::Transcript t{"en", {{0.2, 0.6, "Hello", {}}, {0.7, 1.1, "there.", {}}, {1.2, 1.8, "Again", {}}}};
    EXPECT_TRUE(kb::write_transcript_file(dir / "transcript.json", t));
    kb::test::make_video(source, {.width = 320, .height = 240, .seconds = seconds, .audio = true});
  }

  // Builds a valid request that tests then spoil one field at a time. The default job name e1 is
  // the one both cancelling sinks use, so a test that cancels must keep it.
  Json request(const Json& clips, const std::string& job = "e1") const {
    return Json{{"request",
                 {{"job", job},
                  {"project_dir", dir.string()},
                  {"input", source.string()},
                  {"clips", clips},
                  {"aspect", "vertical"},
                  {"style_id", "bold-pop"},
                  {"font", nullptr}}}};
  }
};

// The title differs from the id on purpose: the refusal of impossible times quotes the title,
// while the one for a short clip quotes the id.
Json clip(const std::string& id, double start, double end) {
  return Json{{"id", id}, {"start", start}, {"end", end}, {"title", "Title " + id}, {"hook", ""}, {"score", 80u}};
}

std::vector<Json> output_lines(const std::string& out) {
  std::vector<Json> lines;
  std::size_t i = 0;
  while (i < out.size()) {
    // For "a\nb" the first round finds the line feed at 1, takes "a" and moves to 2. The second
    // finds none, and substr cuts the oversized count at the end of the text, giving "b".
    auto lf = out.find('\n', i);
    auto line = out.substr(i, lf - i);
    if (!line.empty()) lines.push_back(Json::parse(line));
    // Without this break npos + 1 would wrap to 0 and the loop would start again from the
    // beginning.
    if (lf == std::string::npos) break;
    i = lf + 1;
  }
  return lines;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form makes a missing folder give an empty list instead of throwing, so tests
  // can ask before any export has run. Directory order is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExportJob, RendersRecordsAndReportsEachClip) {
  Project p(2.5);
  // c2 runs past the source's end: rendered to the end, recorded with its requested length
  // capped at the source's.
  auto clips = Json::array({clip("c1", 0.2, 1.4), clip("c2", 1.0, 5.0)});
  auto r = kb::test::kb_call(p.home.path(), {"render_clips", p.request(clips).dump()});
  auto lines = output_lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  // The answer is the last line, after the events.
  const Json& answer = lines.back();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << r.err;
  const fs::path exports = p.dir / "exports";
  EXPECT_EQ(answer["ok"],
            Json::array({Json{{"clip_id", "c1"}, {"output", (exports / "c1.mp4").string()}, {"encoder", "x264"}},
                         Json{{"clip_id", "c2"}, {"output", (exports / "c2.mp4").string()}, {"encoder", "x264"}}}));
  // The exact list also proves that no partial file is left beside the finished ones.
  EXPECT_EQ(names_in(exports), (std::vector<std::string>{"c1.ass", "c1.mp4", "c2.ass", "c2.mp4"}));

  // Per clip: progress 0 first, then the render's own, ending at 1.
  std::map<std::string, std::vector<double>> progress;
  for (const auto& line : lines) {
    // The answer shares the output with the events but has no event field, so it is passed over.
    if (!line.contains("event")) continue;
    EXPECT_EQ(line["event"], "pipeline://progress");
    EXPECT_EQ(line["payload"]["job"], "e1");
    EXPECT_EQ(line["payload"]["stage"], "render");
    progress[line["payload"]["clip_id"].get<std::string>()].push_back(line["payload"]["progress"].get<double>());
  }
  for (const char* id : {"c1", "c2"}) {
    // With two values or more, the first 0 and the last 1 are separate events and not one counted
    // twice.
    ASSERT_GE(progress[id].size(), 2u) << id;
    EXPECT_EQ(progress[id].front(), 0.0) << id;
    EXPECT_EQ(progress[id].back(), 1.0) << id;
  }

  // A second process does the listing, so the records must have reached the disk.
  auto listed = output_lines(kb::test::kb_call(p.home.path(), {"list_exports", "{}"}).out).back()["ok"];
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  // Keyed by clip, so the checks do not depend on the order of the listing.
  std::map<std::string, Json> by_clip;
  for (const auto& e : listed) by_clip[e["clip_id"].get<std::string>()] = e;
  EXPECT_EQ(by_clip["c1"]["project_id"], "p1");
  EXPECT_EQ(by_clip["c1"]["title"], "Title c1");
  EXPECT_EQ(by_clip["c1"]["aspect"], "vertical");
  EXPECT_EQ(by_clip["c1"]["style"], "bold-pop");
  EXPECT_EQ(by_clip["c1"]["encoder"], "x264");
  EXPECT_EQ(by_clip["c1"]["exists"], true);
  EXPECT_NEAR(by_clip["c1"]["duration"].get<double>(), 1.2, 1e-9);
  // c2 asks for 5.0 - 1.0 = 4 seconds and is recorded with the source's whole 2.5. The file
  // itself, probed below, runs from 1.0 to the source's end and so lasts about 1.5.
  EXPECT_NEAR(by_clip["c2"]["duration"].get<double>(), 2.5, 0.1);

  auto probe =
      kb::test::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=width,height,profile:format=duration", "-of", "json", (exports / "c2.mp4").string()});
  auto info = Json::parse(probe.out);
  // The source is only 320 by 240, so the vertical size is a fixed output size and not taken from
  // the source.
  EXPECT_EQ(info["streams"][0]["width"], 1080);
  EXPECT_EQ(info["streams"][0]["height"], 1920);
  EXPECT_EQ(info["streams"][0]["profile"], "High");
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 1.5, 0.1);
}

// Runs one command in this process and waits for its answer.
kb::Answer call(kb::App& app, const std::string& command, Json args) {
  // Promise and callback belong to this frame, which the wait on the future keeps alive until the
  // answer has been given.
  std::promise<kb::Answer> answered;
  auto future = answered.get_future();
  kb::dispatch(app, kb::Call{command, std::move(args)}, [&](kb::Answer a) { answered.set_value(std::move(a)); });
  return future.get();
}

// Cancels the job once the first clip's render has finished (its file is in place: FFmpeg's
// own progress may reach 1 before the end).
struct CancelAfterFirstClip final : kb::EventSink {
  kb::App* app = nullptr;
  fs::path first;
  void emit(std::string_view, const Json& payload) override {
    // Goes straight to the job registry and matches c1 only, so the cancel lands after the first
    // file is in place and before the second clip is finished.
    if (payload["clip_id"] == "c1" && payload["progress"] == 1.0 && fs::exists(first)) app->jobs.cancel("e1");
  }
};

// Cancels through the command once FFmpeg has reported rendered frames of the clip.
struct CancelMidRender final : kb::EventSink {
  kb::App* app = nullptr;
  void emit(std::string_view, const Json& payload) override {
    const double progress = payload["progress"].get<double>();
    // Both ends are left out: 0 is reported before the render has begun and 1 may come when it is
    // over. Each event in between sends the cancel again.
    if (payload["clip_id"] == "long" && progress > 0 && progress < 1) {
      kb::dispatch(*app, kb::Call{"cancel_job", Json{{"job", "e1"}}}, [](kb::Answer) {});
    }
  }
};

TEST(ExportJob, CancelDuringARenderLeavesNoVideo) {
  // Thirty seconds give the encoder enough work to be still running when the cancel reaches it.
  Project p(30);
  kb::App app;
  app.data_dir_override = p.data;
  CancelMidRender sink;
  sink.app = &app;
  app.events = &sink;
  // Mid-render the renderer's own text answers; between clips the job's "cancelled" does.
  auto cancelled = call(app, "render_clips", p.request(Json::array({clip("long", 0, 30)})));
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "render cancelled");
  // The subtitle file may stay, so only videos are looked for. A name ending in .partial.mp4 also
  // ends in .mp4, so an unfinished render is caught as well.
  for (const auto& name : names_in(p.dir / "exports")) EXPECT_FALSE(name.ends_with(".mp4")) << name;
  auto listed = call(app, "list_exports", Json::object());
  EXPECT_EQ(Json::parse(listed.text), Json::array());
}

TEST(ExportJob, ChecksCancellationAndLibraryFailures) {
  Project p(1.5);
  kb::App app;
  app.data_dir_override = p.data;
  // Counts the jobs registered at the moment of the call; after a refusal or a finished job it
  // must be back at 0.
  auto jobs = [&] { return app.jobs.size(); };
  struct Reject {
    Json request;
    std::string error;
  };
  auto kImpossible = [](const std::string& id) {
    return "invalid argument: clip \"Title " + id +
           "\" has impossible times: the start must be 0 or later and the end after the start";
  };
  // The clip list is empty, which for a proper project is answered with []. Getting the refusal
  // instead shows that the folder is checked before the empty list is.
  auto outside = p.request(Json::array());
  outside["request"]["project_dir"] = p.media.path().string();
  // This path begins with the project's own folder but resolves to a folder named other beside
  // projects.
  auto sneaky = p.request(Json::array());
  sneaky["request"]["project_dir"] = (p.data / "projects" / "p1" / ".." / ".." / "other").string();
  auto root = p.request(Json::array());
  root["request"]["project_dir"] = (p.data / "projects").string();
  // The huge clip has its end after its start, yet its length of 3.4e308 overflows a double to
  // infinity; its negative start is what rules it out. It follows a good clip, so the whole list
  // must be checked before anything is rendered.
  const Reject rejects[] = {
      {outside, "not a Kettlebrim project"},
      {sneaky, "not a Kettlebrim project"},
      {root, "not a Kettlebrim project"},
      {p.request(Json::array({clip("../x", 0, 1)})), "invalid argument: clip id `../x` is not a plain file name"},
      {p.request(Json::array({clip("..", 0, 1)})), "invalid argument: clip id `..` is not a plain file name"},
      {p.request(Json::array({clip("a b", 0, 1)})), "invalid argument: clip id `a b` is not a plain file name"},
      {p.request(Json::array({clip("c1", 0, 1), clip("huge", -1.7e308, 1.7e308)})), kImpossible("huge")},
      {p.request(Json::array({clip("neg", -0.5, 1)})), kImpossible("neg")},
      {p.request(Json::array({clip("flat", 1, 1)})), kImpossible("flat")},
      {p.request(Json::array({clip("back", 2, 1)})), kImpossible("back")},
  };
  for (const auto& c : rejects) {
    auto a = call(app, "render_clips", c.request);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error);
    // Refusals come before the job is registered, so there is nothing to clean up after them.
    EXPECT_EQ(jobs(), 0u);
  }
  auto empty = call(app, "render_clips", p.request(Json::array()));
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.text, "[]");
  EXPECT_EQ(jobs(), 0u);

  // The clip is valid here, so only the style can be at fault.
  auto bad_style = p.request(Json::array({clip("c1", 0, 1)}));
  bad_style["request"]["style_id"] = "nope";
  auto style = call(app, "render_clips", bad_style);
  EXPECT_EQ(style.text, "unknown caption style nope");
  // Covers every call so far: none of the refusals, nor the empty list, may create the exports
  // folder.
  EXPECT_FALSE(fs::exists(p.dir / "exports"));

  // Cancelled between clips: the first clip's file stays. The library is unusable, which only
  // costs the record.
  app.state.library_db.unusable = true;
  CancelAfterFirstClip sink;
  sink.app = &app;
  // The sink looks for the finished name, so this must be the path the render of c1 ends at.
  sink.first = p.dir / "exports" / "c1.mp4";
  app.events = &sink;
  auto cancelled = call(app, "render_clips", p.request(Json::array({clip("c1", 0, 1), clip("c2", 0, 1)})));
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "cancelled");
  // The second clip leaves nothing, not even its subtitle file.
  EXPECT_EQ(names_in(p.dir / "exports"), (std::vector<std::string>{"c1.ass", "c1.mp4"}));
  EXPECT_EQ(jobs(), 0u);

  kb::NullEventSink quiet;
  app.events = &quiet;
  // A too-short clip fails the job at that clip; the one before keeps its file.
  auto short_clip = call(app, "render_clips", p.request(Json::array({clip("c3", 0, 1), clip("c4", 1.2, 1.5)})));
  // c4 lasts 1.5 - 1.2 = 0.3 seconds, below the 0.5 a plan needs. Unlike impossible times, this is
  // found when the job reaches the clip, so c3 has already been rendered.
  EXPECT_EQ(short_clip.text, "invalid argument: clip c4 is too short");
  EXPECT_TRUE(fs::exists(p.dir / "exports" / "c3.mp4"));

  // plan_for_clip answers the plan, confined the same way.
  Json plan_args{{"projectDir", p.dir.string()},
                 {"input", p.source.string()},
                 {"clip", clip("c1", 0.1, 1.2)},
                 {"aspect", "square"},
                 {"styleId", nullptr}};
  auto plan = call(app, "plan_for_clip", plan_args);
  ASSERT_TRUE(plan.ok) << plan.text;
  auto plan_json = Json::parse(plan.text);
  EXPECT_EQ(plan_json["clip_id"], "c1");
  EXPECT_EQ(plan_json["aspect"], "square");
  // The largest square in a 320 by 240 picture has sides of 240.
  EXPECT_EQ(plan_json["crop"]["width"], 240);
  // With no style chosen there are no captions, although the transcript has words within the clip.
  EXPECT_EQ(plan_json["captions"], nullptr);
  plan_args["projectDir"] = p.media.path().string();
  EXPECT_EQ(call(app, "plan_for_clip", plan_args).text, "not a Kettlebrim project");
  // The sink is declared after the App and so is destroyed before it. Shutting down here stops the
  // runtime while the sink still exists.
  app.runtime.shutdown();
}

// plan_for_clip refuses the times render_clips refuses, while the plan's own 0.5 s minimum
// stays; an exports row keeps the length asked for, but never more than the source holds.
TEST(ExportJob, ImpossibleTimesAreRefusedAndRecordedLengthsFitTheSource) {
  Project p(1.5);
  kb::App app;
  app.data_dir_override = p.data;
  kb::NullEventSink quiet;
  app.events = &quiet;
  auto impossible = [](const std::string& id) {
    return "invalid argument: clip \"Title " + id +
           "\" has impossible times: the start must be 0 or later and the end after the start";
  };
  struct Case {
    Json clip;
    std::string error;  // empty: planned
  };
  // The limits are met exactly: half lasts 0.5 seconds and is planned, short lasts 0.3 and is not.
  // The end of far lies beyond any video, and is accepted because the plan cuts it to the source's
  // end.
  const Case cases[] = {
      {clip("huge", -1.7e308, 1.7e308), impossible("huge")},
      {clip("neg", -0.5, 1), impossible("neg")},
      {clip("flat", 1, 1), impossible("flat")},
      {clip("back", 2, 1), impossible("back")},
      {clip("half", 0, 0.5), ""},
      {clip("short", 1.2, 1.5), "invalid argument: clip short is too short"},
      {clip("far", 0.5, 1.7e308), ""},
  };
  // Filled in by the far case, and still null if that case was not planned, which the ASSERT after
  // the loop catches.
  Json far_plan;
  for (const auto& c : cases) {
    // styleId is left out here, where the test above sends null; the command takes both.
    Json args{{"projectDir", p.dir.string()}, {"input", p.source.string()}, {"clip", c.clip}, {"aspect", "square"}};
    auto plan = call(app, "plan_for_clip", args);
    const std::string id = c.clip["id"];
    EXPECT_EQ(plan.ok, c.error.empty()) << id << ": " << plan.text;
    if (!c.error.empty()) {
      EXPECT_EQ(plan.text, c.error) << id;
    }
    if (id == "far" && plan.ok) far_plan = Json::parse(plan.text);
  }
  ASSERT_TRUE(far_plan.is_object());
  // The source's end is taken from the plan because the generated video need not last exactly 1.5
  // seconds. The two bounds below only make sure the figure is plausible.
  const double source_end = far_plan["end"].get<double>();
  EXPECT_GT(source_end, 1.0);
  EXPECT_LT(source_end, 2.0);

  // Two equal exports give usage_stats something to add up.
  for (const char* id : {"far1", "far2"}) {
    auto made = call(app, "render_clips", p.request(Json::array({clip(id, 0.5, 1.7e308)})));
    ASSERT_TRUE(made.ok) << made.text;
  }
  auto listed = call(app, "list_exports", Json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // The clip starts at 0.5, but the record is the smaller of the length asked for and the source's
  // whole length, so it equals source_end and not source_end - 0.5. Both figures come from the
  // same source, hence the exact comparison.
  for (const auto& row : Json::parse(listed.text)) EXPECT_EQ(row["duration"].get<double>(), source_end) << row.dump();
  auto stats = call(app, "usage_stats", Json::object());
  ASSERT_TRUE(stats.ok) << stats.text;
  auto figures = Json::parse(stats.text);
  // Two uncapped lengths of 1.7e308 would add up to infinity, which JSON cannot hold as a number.
  ASSERT_TRUE(figures["export_seconds"].is_number()) << stats.text;
  EXPECT_EQ(figures["export_seconds"].get<double>(), 2 * source_end);
  app.runtime.shutdown();
}

// The processes whose parent is `parent`, from /proc; zombies count as gone.
std::vector<pid_t> live_children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Process folders have names made of digits alone; the other entries of /proc are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = kb::test::read_file(entry.path() / "stat");  // empty when it ended meanwhile
    // In "42 (sh) S 7" the bracket closes at 6, so the state is at 8 and the parent's id starts at
    // 10. The last bracket is searched for because a process name may itself contain brackets and
    // spaces.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A process that has gone has no stat file, which reads as empty text and gives false. A zombie
// has ended too and only waits to be collected, so it does not count as alive.
bool alive(pid_t pid) {
  const std::string stat = kb::test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// An unfinished render is known by this ending; a finished video has a plain .mp4 name.
std::vector<std::string> partials_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& name : names_in(folder))
    if (name.ends_with(".partial.mp4")) out.push_back(name);
  return out;
}

TEST(ExportJob, NoToolOutlivesAKilledAppAndTheNextRenderClearsItsPartial) {
  Project p(60);
  // Started directly instead of through kb_call, because the test needs the process id while the
  // program is still running.
  kb::process::Command command{KB_CALL_PATH,
                               {"render_clips", p.request(Json::array({clip("long", 0, 60)})).dump()},
                               std::nullopt,
                               {{"HOME", p.home.path().string()}, {"XDG_DATA_HOME", std::nullopt}}};
  auto app = kb::process::Child::spawn(command, /*discard_stderr=*/true);
  ASSERT_TRUE(app) << app.error().display();

  // Wait (generously: the machine may be busy) until the encode runs and its partial exists.
  std::vector<pid_t> tools;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Reading a line paces the loop at up to 50 ms a round and also empties the pipe, so the program
  // cannot block on output nobody reads.
  while (std::chrono::steady_clock::now() < give_up) {
    (void)app->read_line(std::chrono::milliseconds(50));
    tools = live_children_of(app->pid());
    // A child alone could be a short probe of the video. Only together with a partial file does it
    // show that the encode is running.
    if (!tools.empty() && !partials_in(p.dir / "exports").empty()) break;
  }
  ASSERT_FALSE(tools.empty()) << "no tool started";
  ASSERT_FALSE(partials_in(p.dir / "exports").empty()) << "no partial file appeared";

  // SIGKILL cannot be caught, so the app has no chance to stop its tools or remove files itself.
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  EXPECT_EQ(app->wait().signal, SIGKILL);
  // Polled, never slept blindly: each tool must be gone within 2 s of the kill.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Checks the ids noted before the kill. Orphans are given a new parent, so asking for the
  // children of the dead app would find none even if they still ran.
  auto survivors = [&] {
    std::vector<pid_t> left;
    for (pid_t pid : tools)
      if (alive(pid)) left.push_back(pid);
    return left;
  };
  while (!survivors().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(survivors().empty()) << "a tool outlived the killed app";
  // The partial must still be there, otherwise the next render would have nothing to clear and the
  // check below would prove nothing.
  EXPECT_FALSE(partials_in(p.dir / "exports").empty());

  // The next job of the project removes what the killed one left; finished files stay.
  kb::test::write_file(p.dir / "exports" / "done.mp4", "finished");
  // The clip has another id than the killed one, so the old partial cannot vanish just by being
  // overwritten. From 0 to 0.5 is the shortest clip a plan allows, which keeps this quick.
  auto r = kb::test::kb_call(p.home.path(), {"render_clips", p.request(Json::array({clip("short", 0, 0.5)})).dump()});
  ASSERT_TRUE(output_lines(r.out).back().contains("ok")) << r.out << r.err;
  // The killed clip's subtitle file is an ordinary file and stays.
  EXPECT_EQ(names_in(p.dir / "exports"), (std::vector<std::string>{"done.mp4", "long.ass", "short.ass", "short.mp4"}));
}

TEST(ExportJob, AProjectRemovedMidRenderIsSaidToBeGoneAndNoOtherEncoderIsTried) {
  Project p(2);
  TempDir tools;
  // A hardware encoder that passes its test encode; the render removes the project and fails.
  const fs::path runs = tools / "renders";
  // Stands in for ffmpeg. Arguments with +faststart mark the real render, which notes a run,
  // deletes the project and fails; other h264_nvenc calls succeed at once, and the rest goes to
  // the real tool. The render's pattern must come first, since a hardware render would match both.
  kb::test::write_script(tools / "ffmpeg",
                         "case \"$*\" in\n"
                         "  *+faststart*) echo run >> '" +
                             runs.string() + "'; /bin/rm -rf '" + p.dir.string() +
                             "'; exit 1;;\n"
                             "  *h264_nvenc*) exit 0;;\n"
                             "esac\n"
                             "exec /usr/bin/ffmpeg \"$@\"\n");
  // The folder given by the variable has to offer both tools, so ffprobe is passed straight
  // through.
  kb::test::write_script(tools / "ffprobe", "exec /usr/bin/ffprobe \"$@\"\n");
  auto env = std::map<std::string, std::optional<std::string>>{{"KETTLEBRIM_FFMPEG_DIR", tools.path().string()}};
  auto r = kb::test::kb_call(p.home.path(), {"render_clips", p.request(Json::array({clip("c1", 0, 1)})).dump()}, env);
  EXPECT_EQ(output_lines(r.out).back(), Json({{"error", "This project no longer exists."}})) << r.err;
  // Each render appends a line, so a single "run" proves that no second encoder was tried after
  // the failure.
  EXPECT_EQ(kb::test::read_file(runs), "run\n");
  // The job must not bring the folder back while it reports the failure.
  EXPECT_FALSE(fs::exists(p.dir));
}

TEST(ExportJob, MissingToolsRegisterNoJob) {
  Project p(0.5);
  TempDir empty;
  // PATH is emptied of tools as well, since an installed ffmpeg could otherwise still be found
  // there.
  auto env = std::map<std::string, std::optional<std::string>>{{"KETTLEBRIM_FFMPEG_DIR", empty.path().string()},
                                                               {"PATH", empty.path().string()}};
  auto r = kb::test::kb_call(p.home.path(), {"render_clips", p.request(Json::array({clip("c1", 0, 1)})).dump()}, env);
  EXPECT_EQ(output_lines(r.out).back(),
            Json({{"error", "ffmpeg was not found. Install FFmpeg or set KETTLEBRIM_FFMPEG_DIR"}}));
}

}  // namespace
