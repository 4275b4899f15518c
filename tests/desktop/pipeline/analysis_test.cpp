/*
 * Tests the desktop pipeline's analyze and open_project commands from the dispatcher down to the
 * project folder and the library row. Tests make a small video, often seed a stored transcript to
 * skip transcription, send a command through a private app, then compare the answer with the
 * emitted events, the files on disk and the row. Project folders are named by the video's path,
 * size and modification time, so a video must be in its final state before its folder is computed
 * or seeded. Later parts hold a project's lock from another process, registry or thread to check
 * waiting and cancelling, and put a local HTTP server in place of the cloud transcription service.
 */
#include "desktop/pipeline/analysis.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/library/projects.hpp"
#include "core/transcript/transcript.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/pipeline/clip_files.hpp"
#include "desktop/pipeline/library_access.hpp"
#include "desktop/pipeline/project_jobs.hpp"
#include "desktop/pipeline/project_record.hpp"
#include "support/fake_http.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = kb::library;
using kb::json::Json;
using kb::test::TempDir;

// Sentences of a talk, timed at a speaking pace with pauses between them.
kb::Transcript talk(double seconds) {
  // The sentences are reused in order when a talk needs more than eight, so a given length yields
  // the same words on each call. Tests rely on that when they expect a repeated search to give
  // equal clips.
  static const char* sentences[] = {
      "Here's the thing about 3 mistakes most people make with money.",
      "So we started the company in a garage and nobody believed in us.",
      "What if everything you know about productivity is wrong?",
      "I realized the biggest mistake was trying to do it all alone.",
      "And then the numbers started to move, slowly at first.",
      "You need to stop waiting for permission and start building.",
      "The truth is that success honestly comes from boring habits.",
      "Let me tell you what happened when we doubled the price.",
  };
  // Word times are made up and tied to no real sound, so a test may seed a 60-second talk beside a
  // one-second video.
  kb::Transcript t;
  t.language = "en";
  double clock = 0.4;
  // The limit is checked only between sentences. Six seconds of margin cover the longest one, 13
  // words at 0.34 s or 4.42 s, so the last word ends before the requested length. A length of 6.4
  // or less gives no words.
  for (std::size_t s = 0; clock < seconds - 6; ++s) {
    std::string sentence = sentences[s % std::size(sentences)];
    std::istringstream words(sentence);
    std::string w;
    while (words >> w) {
      // A word lasts 0.28 s and the next starts 0.34 s after it. The first sentence has 11 words:
      // its last runs from 3.8 to 4.08.
      t.words.push_back({clock, clock + 0.28, w, std::nullopt});
      clock += 0.34;
    }
    // The pause comes on top of the usual 0.06 s between words. After the first sentence the clock
    // goes from 4.14 to 5.04, leaving 0.96 s of silence before the second.
    clock += 0.9;
  }
  return t;
}

// One test's data folder, its own app and a recording of every event.
struct Studio {
  TempDir dir;
  kb::App app;
  kb::RecordingEventSink sink;
  fs::path data = dir / "data";
  // Index of the first event not yet handed out by new_events. It only moves forward, so
  // expectations cover just what happened since the previous look.
  std::size_t seen = 0;

  Studio() {
    app.data_dir_override = data;
    app.events = &sink;
  }

  // Turns the callback style of dispatch into a blocking call. The promise is a local captured by
  // reference, which holds because get() keeps this frame alive until the callback has delivered.
  // Tests that must act while a command runs therefore call this from std::async.
  kb::Answer call(const std::string& command, const Json& args) {
    kb::Call c;
    c.command = command;
    c.args = args;
    std::promise<kb::Answer> answer;
    kb::dispatch(app, std::move(c), [&](kb::Answer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }
  // A failed command is recorded as a test failure with its text and gives a null Json, so the
  // test goes on instead of parsing an error message.
  Json ok(const std::string& command, const Json& args) {
    auto a = call(command, args);
    EXPECT_TRUE(a.ok) << command << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }
  std::string error(const std::string& command, const Json& args) {
    auto a = call(command, args);
    EXPECT_FALSE(a.ok) << a.text;
    return a.text;
  }
  // "stage progress" of the events since the last look.
  std::vector<std::string> new_events() {
    // Works on the list as fetched here. Events that arrive during the loop stay unread for the
    // next look.
    auto all = sink.events();
    std::vector<std::string> out;
    for (; seen < all.size(); ++seen) {
      const auto& [name, payload] = all[seen];
      EXPECT_EQ(name, "pipeline://progress");
      EXPECT_EQ(payload["job"], "j1");
      // Analysis steps concern the whole project, so their events carry a null clip id.
      EXPECT_TRUE(payload["clip_id"].is_null());
      // Progress is kept as its JSON text, which makes the comparison exact: a stage sent with 0
      // instead of 0.0 would read "audio 0" and fail.
      out.push_back(fmt::format("{} {}", payload["stage"].get<std::string>(),
                                kb::json::dump_compact(payload["progress"]).value()));
    }
    return out;
  }
  // Empty when the project has no row. An error from the library itself also gives empty, but
  // marks the test as failed first.
  std::optional<lib::Project> row(const std::string& id) {
    auto r = kb::with_library(app.state.library_db, data, [&](lib::Connection& c) { return lib::get_project(c, id); });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
};

fs::path project_dir_of(const fs::path& data, const fs::path& video) {
  // The id covers the canonical path, so a temporary folder reached through a symlink must be
  // resolved before hashing. The file has to exist, since canonical throws otherwise.
  auto canonical = fs::canonical(video);
  struct stat st {};
  EXPECT_EQ(::stat(canonical.c_str(), &st), 0);
  // Only whole seconds of the modification time count. Changing the video's size or time after
  // this call makes the result point at a folder the analysis no longer uses.
  return data / "projects" /
         kb::project_id_for(canonical, static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::uint64_t>(st.st_mtim.tv_sec));
}

// Puts a transcript where the analysis looks for a finished one, so that the run goes straight to
// finding clips. Call it after the video is written and touched. A failed assertion here leaves
// this helper, not the calling test.
void seed(const fs::path& data, const fs::path& video, const kb::Transcript& transcript) {
  auto dir = project_dir_of(data, video);
  fs::create_directories(dir);
  ASSERT_TRUE(kb::write_transcript_file(dir / "transcript.json", transcript));
}

Json analyze_args(const fs::path& input, Json extra = Json::object()) {
  Json args{{"job", "j1"}, {"input", input.string()}, {"model", "base.en"}};
  // Extra keys replace the defaults as well as adding to them: {"model": "tiny"} takes the place
  // of "base.en". A null value is kept as JSON null, not dropped, so tests can tell null from
  // absent.
  for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
  return args;
}

// Sets the modification time in whole seconds, the precision the project id uses, so a different
// second is enough to give the video a new id.
void touch(const fs::path& path, std::time_t when) {
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(AnalysisJob, ProjectIdIsTheDigestOfPathSizeAndTime) {
  TempDir dir;
  auto file = dir / "a talk.mp4";
  kb::test::write_file(file, "0123456789");
  touch(file, 1700000000);
  auto canonical = fs::canonical(file);
  // An independent computation of the same digest.
  auto script =
      "import hashlib,struct,sys\n"
      "p=sys.argv[1].encode()\n"
      "print(hashlib.sha256(p+struct.pack('<QQ',10,1700000000)).hexdigest()[:16])\n";
  auto expected = kb::test::run({"python3", "-c", script, canonical.string()});
  ASSERT_EQ(expected.status, 0) << expected.err;
  // Python's print ends its output with a newline, hence the one added to the id.
  EXPECT_EQ(kb::project_id_for(canonical, 10, 1700000000) + "\n", expected.out);
  EXPECT_NE(kb::project_id_for(canonical, 10, 1700000001), kb::project_id_for(canonical, 10, 1700000000));
  EXPECT_NE(kb::project_id_for(canonical, 11, 1700000000), kb::project_id_for(canonical, 10, 1700000000));
  // A path that does not exist is accepted: the function hashes what it is given and needs no
  // file.
  EXPECT_TRUE(std::regex_match(kb::project_id_for("/x", 0, 0), std::regex("[0-9a-f]{16}")));
}

TEST(AnalysisJob, TitleFromPath) {
  // Only the last extension is dropped; other dots and underscores become spaces. The leading dot
  // of ".hidden" does not start an extension, so it turns into a space, and a path without a file
  // name gives an empty title.
  const std::pair<const char*, const char*> cases[] = {
      {"/v/My_Talk.final.mp4", "My Talk final"},
      {"/v/plain.mov", "plain"},
      {"/v/.hidden", " hidden"},
      {"/v/no_extension", "no extension"},
      {"/v/", ""},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(kb::title_from_path(path), title) << path;
}

TEST(AnalysisJob, SeededTranscriptGivesAProjectAndASecondRunReusesIt) {
  Studio s;
  auto video = s.dir / "My_Talk.final.mp4";
  kb::test::make_video(video, {160, 120, 2.0, true, false});
  auto transcript = talk(600);
  seed(s.data, video, transcript);
  auto dir = project_dir_of(s.data, video);

  auto first = s.ok("analyze", analyze_args(video));
  EXPECT_EQ(s.new_events(), (std::vector<std::string>{"find_clips 0.0", "find_clips 1.0"}));
  EXPECT_EQ(first["project_id"], dir.filename().string());
  EXPECT_EQ(first["title"], "My Talk final");
  EXPECT_EQ(first["project_dir"], dir.string());
  EXPECT_EQ(first["input"], fs::canonical(video).string());
  EXPECT_EQ(first["media"]["has_audio"], true);
  EXPECT_EQ(first["language"], "en");
  EXPECT_EQ(first["word_count"], transcript.words.size());
  ASSERT_EQ(first["clips"].size(), 5u);  // 10 minutes: the minimum of five
  EXPECT_EQ(first["clips"][0]["id"], "clip-01");
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The order of the keys is compared too, so reordering the fields of the answer fails here even
  // though their values stay the same.
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "title", "project_dir", "input", "media", "language",
                                            "word_count", "clips"}));

  auto stored = kb::read_clip_file(dir / "clips.json");
  ASSERT_TRUE(stored);
  // The stored list is turned back into JSON by the same writer the answer uses, so file and
  // answer must agree field by field.
  EXPECT_EQ(kb::write_clips_field(*stored), first["clips"]);
  EXPECT_TRUE(fs::is_regular_file(dir / "thumbnail.jpg"));
  EXPECT_FALSE(fs::exists(dir / "audio.wav"));
  auto row = s.row(first["project_id"]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "My Talk final");
  EXPECT_EQ(row->clip_count, 5u);
  EXPECT_EQ(row->source_path, fs::canonical(video));
  EXPECT_EQ(row->thumbnail, dir / "thumbnail.jpg");
  EXPECT_FALSE(row->source_url);

  // Second run: nothing is made again, nothing is emitted.
  auto clips_written = fs::last_write_time(dir / "clips.json");
  // The address is new in this run. It goes into the library row but is no part of the answer,
  // which is why the answer can still equal the first one.
  auto again = s.ok("analyze", analyze_args(video, {{"sourceUrl", "https://example.com/v"}}));
  EXPECT_TRUE(s.new_events().empty());
  EXPECT_EQ(again, first);
  EXPECT_EQ(fs::last_write_time(dir / "clips.json"), clips_written);
  auto row2 = s.row(first["project_id"]);
  // Analyzing again updates the row in place; a row deleted and inserted anew would get a later
  // creation time.
  EXPECT_EQ(row2->created_at, row->created_at);
  EXPECT_EQ(row2->source_url, "https://example.com/v");

  // The user's own list wins; an unreadable one is ignored.
  ASSERT_TRUE(s.call("save_clips", {{"projectDir", dir.string()}, {"clips", Json::array({first["clips"][2]})}}).ok);
  auto edited = s.ok("analyze", analyze_args(video));
  ASSERT_EQ(edited["clips"].size(), 1u);
  EXPECT_EQ(edited["clips"][0], first["clips"][2]);
  // The row's count follows the list in use, not the five clips found by the search.
  EXPECT_EQ(s.row(first["project_id"])->clip_count, 1u);
  kb::test::write_file(dir / "clips-active.json", "[{]");
  // Falls back to the five clips still in "clips.json", which saving the user's list left
  // unchanged.
  EXPECT_EQ(s.ok("analyze", analyze_args(video))["clips"], first["clips"]);

  // A corrupt "clips.json" is searched again.
  kb::test::write_file(dir / "clips.json", "[] trailing");
  // "clips-active.json" is still unreadable here, so the answer must come from the new search, and
  // it equals the first because the transcript is the same.
  EXPECT_EQ(s.ok("analyze", analyze_args(video))["clips"], first["clips"]);
  // Covers the runs since the last look, including the two with the user's list. A single pair of
  // events means that only the corrupt file led to a search.
  EXPECT_EQ(s.new_events(), (std::vector<std::string>{"find_clips 0.0", "find_clips 1.0"}));
}

TEST(AnalysisJob, TitlesFromTheRequestTheRowOrThePath) {
  Studio s;
  auto video = s.dir / "my_video.mp4";
  kb::test::make_video(video, {160, 120, 1.0, true, false});
  seed(s.data, video, talk(60));
  // A title of blanks counts as none, so the path supplies it. The next title has visible text and
  // is kept with its outer spaces. The order of these runs matters: the last one reads the row the
  // second one wrote.
  EXPECT_EQ(s.ok("analyze", analyze_args(video, {{"title", "   "}}))["title"], "my video");
  EXPECT_EQ(s.ok("analyze", analyze_args(video, {{"title", "  Spaced  "}}))["title"], "  Spaced  ");
  // Without a title the stored row's is kept.
  EXPECT_EQ(s.ok("analyze", analyze_args(video, {{"title", nullptr}}))["title"], "  Spaced  ");
}

TEST(AnalysisJob, FailuresBeforeAndAroundTranscription) {
  Studio s;
  auto silent = s.dir / "silent.mp4";
  kb::test::make_video(silent, {160, 120, 1.0, false, false});
  seed(s.data, silent, talk(60));
  auto notes = s.dir / "notes.txt";
  kb::test::write_file(notes, "not a video");
  auto missing = s.dir / "missing.mp4";
  auto talk_video = s.dir / "talk.mp4";
  kb::test::make_video(talk_video, {160, 120, 1.0, true, false});
  seed(s.data, talk_video, talk(60));

  // Each case must fail before any work begins, which the empty event list after the loop
  // confirms. Seeded transcripts make sure that a rejected request is not let through just because
  // the transcript is there.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {analyze_args(silent), "this video has no audio track to transcribe"},  // even with a stored transcript
      {analyze_args(notes), "unsupported file type; use MP4, MOV, MKV or WEBM"},
      {analyze_args(missing), "The source video is missing. Was it moved or deleted?"},
      {analyze_args(talk_video, {{"model", "Base.en"}}), "unknown model Base.en"},  // even with a stored transcript
      {analyze_args(talk_video, {{"cloud", "yes"}}),
       "invalid args `cloud` for command `analyze`: invalid type: string \"yes\", expected a boolean"},
      {Json{{"job", "j1"}, {"input", talk_video.string()}},
       "invalid args `model` for command `analyze`: command analyze missing required key model"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.error("analyze", c.args), c.error) << c.args.dump();
  EXPECT_TRUE(s.new_events().empty());
  // For the optional flag, null means the same as false. Both runs succeed without a downloaded
  // model because the transcript is already stored.
  EXPECT_TRUE(s.call("analyze", analyze_args(talk_video, {{"cloud", nullptr}})).ok);
  EXPECT_TRUE(s.call("analyze", analyze_args(talk_video, {{"cloud", false}})).ok);
}

// Extraction comes before the check that the model is present, so its result is worth keeping:
// after downloading the model the user does not wait for the audio again.
TEST(AnalysisJob, MissingModelKeepsTheExtractedAudio) {
  Studio s;
  auto video = s.dir / "talk.mp4";
  kb::test::make_video(video, {160, 120, 1.5, true, false});
  auto dir = project_dir_of(s.data, video);
  const std::string not_downloaded = "the selected transcription model is not downloaded yet";
  EXPECT_EQ(s.error("analyze", analyze_args(video)), not_downloaded);
  EXPECT_EQ(s.new_events(), (std::vector<std::string>{"audio 0.0", "audio 1.0"}));
  EXPECT_TRUE(fs::is_regular_file(dir / "audio.wav"));
  // The sound is complete under its final name and the temporary name is gone, so a later run
  // cannot mistake a partial extraction for a finished one.
  EXPECT_FALSE(fs::exists(dir / "audio.tmp.wav"));
  // The next run reuses the audio: no extraction, no events.
  EXPECT_EQ(s.error("analyze", analyze_args(video)), not_downloaded);
  EXPECT_TRUE(s.new_events().empty());
  EXPECT_FALSE(s.row(dir.filename().string()));  // only a finished analysis is recorded
}

// A stored "audio.wav" is taken only as a new extraction would be: whole, of the speech format,
// and as long as the video's sound. Anything else is extracted again over it.
TEST(AnalysisJob, AStoredSoundIsCheckedAsANewOneAndABrokenOneIsExtractedAgain) {
  Studio s;
  auto video = s.dir / "talk.mp4";
  kb::test::make_video(video, {160, 120, 1.5, true, false});
  const fs::path wav = project_dir_of(s.data, video) / "audio.wav";
  const std::string not_downloaded = "the selected transcription model is not downloaded yet";
  // The missing model stops this run right after extraction, which leaves a genuine audio file to
  // derive the broken ones from. Its events are then discarded so that each case below starts from
  // a clean list.
  EXPECT_EQ(s.error("analyze", analyze_args(video)), not_downloaded);
  s.new_events();
  const std::string good = kb::test::read_file(wav);
  // Position of the tag that opens the WAV sample chunk. Four length bytes follow at data + 4 and
  // the samples start at data + 8.
  const std::size_t data = good.find("data");
  ASSERT_NE(data, std::string::npos);
  // Copies the first keep bytes of the good file and overwrites the chunk length, lowest byte
  // first as WAV requires: 48000 is 0xBB80 and becomes 80 BB 00 00. Header and contents can thus
  // disagree in a chosen way. keep must reach at least data + 8.
  auto with_length = [&](std::uint32_t length, std::size_t keep) {
    std::string bytes = good.substr(0, keep);
    for (int i = 0; i < 4; ++i) bytes[data + 4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return bytes;
  };
  // Makes a well-formed WAV from an FFmpeg test source. The format is "rate/channels", split at
  // the slash: "44100/2" becomes -ar 44100 -ac 2.
  auto made = [&](const std::string& lavfi, const std::string& format) {
    const fs::path other = s.dir / "other.wav";
    auto r = kb::test::run({(kb::test::real_ffmpeg_dir() / "ffmpeg").string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                            lavfi, "-c:a", "pcm_s16le", "-ar", format.substr(0, format.find('/')), "-ac",
                            format.substr(format.find('/') + 1), other.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return kb::test::read_file(other);
  };
  // Bytes of sound actually present: the file size less all that comes before the samples,
  // including the 8 bytes of tag and length.
  const std::uint32_t held = static_cast<std::uint32_t>(good.size() - data - 8);
  // Each entry breaks one rule. The cut files hold half the samples under a larger claimed length,
  // and held - 1 splits a 16-bit sample. The last two are valid WAV files: the first has the right
  // format but 0.5 s for a 1.5 s video, the second the right duration but the wrong rate and
  // channels.
  const std::pair<const char*, std::string> broken[] = {
      // What FFmpeg leaves when it cannot write the trailer on a full disk.
      {"a full disk's", with_length(0xFFFFFFFF, data + 8 + held / 2)},
      {"cut short", with_length(held, data + 8 + held / 2)},
      {"half a sample", with_length(held - 1, good.size())},
      {"shorter than the sound", made("sine=duration=0.5", "16000/1")},
      {"another format", made("sine=duration=1.5", "44100/2")},
  };
  for (const auto& [what, bytes] : broken) {
    kb::test::write_file(wav, bytes);
    EXPECT_EQ(s.error("analyze", analyze_args(video)), not_downloaded) << what;
    EXPECT_EQ(s.new_events(), (std::vector<std::string>{"audio 0.0", "audio 1.0"})) << what;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files. The check
    // also puts the good file back in place for the next case and for the reuse below.
    EXPECT_TRUE(kb::test::read_file(wav) == good) << what;
  }
  // A whole one is reused as it stands.
  EXPECT_EQ(s.error("analyze", analyze_args(video)), not_downloaded);
  EXPECT_TRUE(s.new_events().empty());
}

TEST(AnalysisJob, OpenProjectReopensFromTheLibrary) {
  Studio s;
  auto video = s.dir / "talk.mp4";
  kb::test::make_video(video, {160, 120, 1.0, true, false});
  seed(s.data, video, talk(90));
  auto first = s.ok("analyze", analyze_args(video, {{"title", "My talk"}, {"sourceUrl", "https://example.com/t"}}));
  s.new_events();
  std::string id = first["project_id"];

  // Neither title nor address is passed, so an equal answer shows that the title came from the
  // stored row.
  auto reopened = s.ok("open_project", {{"job", "j1"}, {"id", id}, {"model", "base.en"}});
  EXPECT_EQ(reopened, first);
  EXPECT_TRUE(s.new_events().empty());
  EXPECT_EQ(s.error("open_project", {{"job", "j1"}, {"id", id}, {"model", "tiny"}}), "unknown model tiny");
  EXPECT_EQ(s.error("open_project", {{"job", "j1"}, {"id", "feedfacefeedface"}, {"model", "base.en"}}),
            "This project no longer exists.");

  // A touched source is a new project with its own folder and row.
  touch(video, 1600000000);
  // The new time gives a new id and so an empty folder. Without a second transcript there, the run
  // would extract audio and stop at the missing model.
  seed(s.data, video, talk(90));
  // Opened by the old id, which finds the source path in the old row; the analysis then runs under
  // the new id and carries title and address over. The old row stays.
  auto touched = s.ok("open_project", {{"job", "j1"}, {"id", id}, {"model", "base.en"}});
  EXPECT_NE(touched["project_id"], id);
  EXPECT_EQ(touched["title"], "My talk");
  EXPECT_TRUE(s.row(touched["project_id"]));
  EXPECT_EQ(s.row(touched["project_id"])->source_url, "https://example.com/t");
  EXPECT_TRUE(s.row(id));

  fs::remove(video);
  // The folder is resolved instead of the video, because canonical throws for a file that has just
  // been removed.
  EXPECT_EQ(s.error("open_project", {{"job", "j1"}, {"id", id}, {"model", "base.en"}}),
            "The original video was moved or deleted (" + fs::canonical(s.dir.path()).string() +
                "/talk.mp4). Import it again to continue.");
}

// The whole road through kb-call: a four-minute video with a stored transcript of plausible
// speech, then the same call again.
TEST(AnalysisJob, KbCallAnalyzesAFourMinuteVideo) {
  // kb-call runs as a separate process that shares nothing with this one but the files under home,
  // so the second run can only reuse what the first left on disk.
  TempDir home, media;
  auto video = media / "talk.mp4";
  auto made = kb::test::run({"ffmpeg",
                             "-hide_banner",
                             "-v",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=s=160x120:r=5:d=240",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=300:duration=240",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-pix_fmt",
                             "yuv420p",
                             "-c:a",
                             "aac",
                             "-shortest",
                             video.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  auto data = kb::test::data_dir_for_home(home.path());
  // Written to the data folder that belongs to this home, since the program is given no override
  // as Studio's app is.
  seed(data, video, talk(240));
  auto args = analyze_args(video).dump();
  auto first = kb::test::kb_call(home.path(), {"analyze", args});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::vector<std::string> lines;
  std::istringstream out(first.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // Two progress events and then the answer, one JSON value per line. Scripts may read this output
  // line by line, so the event lines are compared as exact text.
  ASSERT_EQ(lines.size(), 3u) << first.out;
  EXPECT_EQ(
      lines[0],
      R"({"event":"pipeline://progress","payload":{"job":"j1","stage":"find_clips","progress":0.0,"clip_id":null}})");
  EXPECT_EQ(
      lines[1],
      R"({"event":"pipeline://progress","payload":{"job":"j1","stage":"find_clips","progress":1.0,"clip_id":null}})");
  auto answer = Json::parse(lines[2])["ok"];
  // One second of slack, because the encoded streams need not end exactly at 240 s.
  EXPECT_GE(answer["media"]["duration"].get<double>(), 239.0);
  EXPECT_EQ(answer["clips"].size(), 5u);
  fs::path dir = answer["project_dir"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(dir / "clips.json"));
  EXPECT_TRUE(fs::is_regular_file(dir / "thumbnail.jpg"));
  auto listed = Json::parse(kb::test::kb_call(home.path(), {"list_projects"}).out)["ok"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], answer["project_id"]);
  EXPECT_EQ(listed[0]["clip_count"], 5);

  auto second = kb::test::kb_call(home.path(), {"analyze", args});
  // With nothing left to do there are no event lines, and the answer matches the first byte for
  // byte.
  EXPECT_EQ(second.out, lines[2] + "\n");
}

}  // namespace

namespace {

// An empty transcript counts as a finished one here: the run succeeds and still writes an empty
// list to "clips.json". This differs from cloud transcription, where finding no words is an error.
TEST(AnalysisJob, TranscriptWithoutWordsGivesAnEmptyProject) {
  Studio s;
  auto video = s.dir / "quiet.webm.mp4";
  kb::test::make_video(video, {160, 120, 1.0, true, false});
  seed(s.data, video, kb::Transcript{});
  auto opened = s.ok("analyze", analyze_args(video));
  EXPECT_EQ(opened["word_count"], 0);
  EXPECT_TRUE(opened["language"].is_null());
  EXPECT_EQ(opened["clips"], Json::array());
  // Only ".mp4" is taken as the extension; the inner dot becomes a space.
  EXPECT_EQ(opened["title"], "quiet webm");
  EXPECT_EQ(kb::test::read_file(project_dir_of(s.data, video) / "clips.json"), "[]");
}

TEST(AnalysisJob, TwoAnalysesOfOneNewVideoTakeTurns) {
  Studio s;
  auto video = s.dir / "talk.mp4";
  kb::test::make_video(video, {160, 120, 1.5, true, false});
  // Both extract into the same project folder; side by side one would lose its audio file.
  auto first = std::async(std::launch::async, [&] { return s.call("analyze", analyze_args(video)); });
  auto second = std::async(std::launch::async, [&] { return s.call("analyze", analyze_args(video)); });
  const std::string not_downloaded = "the selected transcription model is not downloaded yet";
  EXPECT_EQ(first.get().text, not_downloaded);
  EXPECT_EQ(second.get().text, not_downloaded);
  EXPECT_TRUE(fs::is_regular_file(project_dir_of(s.data, video) / "audio.wav"));
}

// Holds the project's analysis lock in a child process, as another window's analysis does,
// until the returned release is called.
std::function<void()> hold_in_another_process(const fs::path& dir) {
  // One pipe reports from the child that the lock is held, the other keeps the child alive until
  // release. Close-on-exec stops programs started meanwhile, such as ffmpeg, from inheriting the
  // write end of the release pipe; an inherited copy would hold it open and the child would not
  // see it close.
  int held[2], release[2];
  EXPECT_EQ(::pipe2(held, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
  // Built before the fork because making a string may allocate, which is not allowed in the child
  // of a process with threads.
  const auto folder = dir.string();
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exit.
    ::close(held[0]);
    ::close(release[1]);
    // Locks the project folder itself, so the folder must exist already; seeding creates it.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // Non-blocking, so a lock that is still taken is reported as 'n' and fails the test instead of
    // hanging it.
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(held[1], &ok, 1);
    // Blocks until the parent closes its end. The read then returns 0 and the child exits, which
    // drops the lock.
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char ok = 0;
  // Waits for the child's report, so on return the lock is already held and the caller need not
  // sleep.
  EXPECT_EQ(::read(held[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  ::close(held[0]);
  // Closing the pipe ends the child, and waiting for it guarantees that the lock is gone when
  // release returns. It is meant to be called once, since the descriptor number may be reused
  // afterwards.
  return [child, fd = release[1]] {
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
  };
}

// Holds it as a second analysis of this process does.
std::function<void()> hold_in_this_process(kb::App& app, const fs::path& dir) {
  // Shared through a pointer because std::function needs a copyable callable, and copies must
  // refer to one entry. Resetting the optional destroys the entry and so ends the hold; a second
  // reset does nothing.
  auto entry = std::make_shared<std::optional<kb::ProjectJobs::Entry>>();
  entry->emplace(app.state.project_jobs.begin(dir, kb::ProjectJob::analysis));
  return [entry] { entry->reset(); };
}

// Compares names only, including those of subfolders. A file rewritten in place does not show up
// as a difference.
std::set<fs::path> files_under(const fs::path& dir) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path());
  return out;
}

// Until an event since the last look says the analysis waits (bounded, so a missing event
// fails instead of hanging).
bool announces_waiting(Studio& s) {
  // Polls every 20 ms for about a minute at most. It reads s.seen without moving it, so new_events
  // still returns the waiting event afterwards.
  for (int i = 0; i < 3000; ++i) {
    auto events = s.sink.events();
    for (std::size_t k = s.seen; k < events.size(); ++k)
      if (events[k].second["stage"] == "waiting") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(AnalysisJob, WaitingForAnotherAnalysisIsAnnouncedAndCanBeCancelled) {
  // The same steps run against a lock of another process and an entry in this app's own registry,
  // as both kinds of holder must be announced and cancellable alike.
  struct Holder {
    const char* name;
    std::function<std::function<void()>(kb::App&, const fs::path&)> hold;
  };
  const Holder holders[] = {
      {"another process", [](kb::App&, const fs::path& dir) { return hold_in_another_process(dir); }},
      {"this process", hold_in_this_process},
  };
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    Studio s;
    auto video = s.dir / "talk.mp4";
    kb::test::make_video(video, {160, 120, 1.5, true, false});
    seed(s.data, video, talk(40));
    auto dir = project_dir_of(s.data, video);

    // Cancel ends the wait: nothing new in the folder, nothing in the library.
    auto release = holder.hold(s.app, dir);
    // Taken after the hold begins, so whatever the holder itself creates in the folder is not
    // blamed on the cancelled run.
    auto before = files_under(dir);
    auto cancelled = std::async(std::launch::async, [&] { return s.call("analyze", analyze_args(video)); });
    // Cancelled only once it waits; without the event the analysis just waits its turn.
    bool waits = announces_waiting(s);
    EXPECT_TRUE(waits);
    if (waits) s.ok("cancel_job", Json{{"job", "j1"}});
    EXPECT_EQ(s.new_events(), std::vector<std::string>{"waiting 0.0"});
    // If no wait was announced, nothing was cancelled, and the hold must end before get() or the
    // test would hang. If it was, release comes after get(): the answer then arrives while the
    // project is still held, which proves that cancelling ended the wait.
    if (!waits) release();
    auto answer = cancelled.get();
    if (waits) release();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "cancelled");
    EXPECT_EQ(files_under(dir), before);
    EXPECT_FALSE(s.row(dir.filename().string()));

    // Once the other one ends, the waiting analysis goes on as any other.
    release = holder.hold(s.app, dir);
    auto waited = std::async(std::launch::async, [&] { return s.call("analyze", analyze_args(video)); });
    // The earlier waiting event is already behind s.seen, so this one must come from the second
    // run.
    EXPECT_TRUE(announces_waiting(s));
    release();
    auto opened = waited.get();
    EXPECT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(s.new_events(), (std::vector<std::string>{"waiting 0.0", "find_clips 0.0", "find_clips 1.0"}));
    EXPECT_TRUE(s.row(dir.filename().string()));
    // Its job is no longer registered: a late cancel reaches nothing.
    EXPECT_EQ(s.app.jobs.size(), 0u);
  }
}

// Another window's analysis of the project, at work until the returned release is called: its
// own jobs registry, so only what it shares with this one through the project folder keeps them
// apart.
std::function<void()> hold_in_another_window(const fs::path& dir) {
  // The release function owns the registry along with the entry, so the registry stays alive for
  // as long as an entry begun from it can be held.
  auto jobs = std::make_shared<kb::ProjectJobs>();
  auto entry = std::make_shared<std::optional<kb::ProjectJobs::Entry>>();
  entry->emplace(jobs->begin(dir, kb::ProjectJob::analysis));
  return [jobs, entry] { entry->reset(); };
}

TEST(AnalysisJob, ALockFileRemovedOrReplacedMidRunStillKeepsAnalysesApart) {
  struct Tamper {
    // Applied to the lock file while another analysis holds the project. Locks belong to an open
    // file and not to its name, so after a removal or replacement a newcomer opens a different
    // file, whose lock is free. The project folder itself is left in place.
    const char* what;
    std::function<void(const fs::path& lock)> apply;
    // True where the lock file's name leads to something the analysis will not use. The error
    // comes only after the other analysis has ended; until then this run waits as in the other
    // cases.
    bool refused;  // once the other one ends
  };
  const Tamper tampers[] = {
      {"removed", [](const fs::path& lock) { fs::remove(lock); }, false},
      {"replaced by a file",
       [](const fs::path& lock) {
         kb::test::write_file(lock.parent_path() / "new.lock", "");
         // Renaming swaps the new file in under the old name in one step, so there is no moment
         // without a lock file, unlike the removal case.
         fs::rename(lock.parent_path() / "new.lock", lock);
       },
       false},
      {"replaced by a link",
       [](const fs::path& lock) {
         kb::test::write_file(lock.parent_path() / "elsewhere.lock", "");
         fs::remove(lock);
         // The target is an ordinary file in the same folder, so the refusal is due to the link
         // alone and not to where it leads.
         fs::create_symlink(lock.parent_path() / "elsewhere.lock", lock);
       },
       true},
  };
  for (const auto& tamper : tampers) {
    SCOPED_TRACE(tamper.what);
    Studio s;
    auto video = s.dir / "talk.mp4";
    kb::test::make_video(video, {160, 120, 1.5, true, false});
    seed(s.data, video, talk(40));
    auto dir = project_dir_of(s.data, video);

    auto release = hold_in_another_window(dir);
    tamper.apply(dir / kb::kJobsLockFileName);
    auto second = std::async(std::launch::async, [&] { return s.call("analyze", analyze_args(video)); });
    // It waits: no step of its own while the other one works.
    EXPECT_TRUE(announces_waiting(s));
    // Announcing a wait is not enough: the call must still be pending 600 ms later, with no
    // further event.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    EXPECT_EQ(s.new_events(), std::vector<std::string>{"waiting 0.0"});
    release();
    auto answer = second.get();
    if (tamper.refused) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text, "Couldn't lock this project for analysis: " + (dir / kb::kJobsLockFileName).string() +
                                 " is a link or not a regular file. Remove it and try again.");
      // The waiting event was already taken above, so an empty list means that the refused run
      // began no step after the wait.
      EXPECT_TRUE(s.new_events().empty());
      EXPECT_FALSE(s.row(dir.filename().string()));
    } else {
      EXPECT_TRUE(answer.ok) << answer.text;
      EXPECT_EQ(s.new_events(), (std::vector<std::string>{"find_clips 0.0", "find_clips 1.0"}));
    }
    EXPECT_EQ(s.app.jobs.size(), 0u);
  }
}

TEST(AnalysisJob, EmptyThumbnailIsMadeAgainAndLeftOversGo) {
  Studio s;
  auto video = s.dir / "talk.mp4";
  kb::test::make_video(video, {160, 120, 1.5, true, false});
  // One word is enough: this test is about the folder's contents and not about the clips found.
  seed(s.data, video, kb::Transcript{"en", {{0.1, 0.5, "Hello", {}}}});
  auto dir = project_dir_of(s.data, video);
  // A zero-byte thumbnail stands for an interrupted write. The run has to judge it by its
  // contents, as its mere existence would keep the project without a picture.
  kb::test::write_file(dir / "thumbnail.jpg", "");
  // What killed runs leave: fixed names, and unique ones of a process that no longer runs.
  const std::vector<fs::path> left_overs = {dir / "audio.tmp.wav",
                                            dir / "transcript.json.tmp",
                                            dir / ".clips.json.4194305-0.tmp",
                                            dir / "exports" / ".c1.4194305-1.partial.mp4",
                                            dir / "reframe" / "0.00-9.00-vertical.json.tmp",
                                            dir / ".preview.mp4.4194305-2.partial.mp4",
                                            dir / "preview.partial.mp4"};
  for (const auto& p : left_overs) kb::test::write_file(p, "partial");
  kb::test::write_file(dir / "exports" / "c1.mp4", "finished");
  // One of this process is work in progress.
  const fs::path ours = dir / fmt::format(".clips-active.json.{}-7.tmp", ::getpid());
  kb::test::write_file(ours, "in progress");

  s.ok("analyze", analyze_args(video));
  EXPECT_GT(fs::file_size(dir / "thumbnail.jpg"), 0u);
  for (const auto& p : left_overs) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(kb::test::read_file(dir / "exports" / "c1.mp4"), "finished");
  EXPECT_TRUE(fs::exists(ours));
  // The transcript shares its name with a removed left-over except for the ".tmp" ending, so the
  // clean-up must match the whole name.
  EXPECT_TRUE(fs::exists(dir / "transcript.json"));
}

}  // namespace

namespace {

// The transcription endpoint named in the environment while it lives; answers from a script.
struct CloudFake {
  kb::test::FakeServer fake;
  // The handler runs on the server's threads, so the script position and the count are changed
  // under this lock.
  std::mutex mutex;
  // Status and body for each upload in turn. Fill it before the first request: the handler uses
  // size() - 1, which wraps around for an empty script.
  std::vector<std::pair<int, std::string>> script;
  std::size_t uploads = 0;
  CloudFake() {
    fake.server.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      bool keyed = req.get_header_value("Authorization") == "Bearer sk-cloud";
      // The last entry repeats once the script runs out. With two entries, uploads 0 and 1 get
      // their own and upload 2 gets the second again.
      auto [status, body] = script[std::min(uploads, script.size() - 1)];
      ++uploads;
      // A request without the expected key or without an audio file gets 400 whatever the script
      // says, so a success in a test also shows that both were sent.
      res.status = keyed && req.has_file("file") ? status : 400;
      res.set_content(body, "application/json");
    });
    // The server must run before its base address is put into the environment. The variable
    // belongs to the whole process, so only one of these may live at a time, and it must exist
    // before the analysis starts.
    fake.start();
    ::setenv("KETTLEBRIM_OPENAI_BASE_URL", (fake.base() + "/v1").c_str(), 1);
  }
  ~CloudFake() { ::unsetenv("KETTLEBRIM_OPENAI_BASE_URL"); }
};

struct CloudStudio : Studio {
  // An in-memory store of the test's own, empty at first, so that the tests depend on no key of
  // the machine's user. Tests keep this pointer to add a key after the app has been given the
  // store.
  std::shared_ptr<kb::MemorySecretStore> keys = std::make_shared<kb::MemorySecretStore>();
  fs::path video = dir / "talk.mp4";
  CloudStudio() {
    app.secrets = keys;
    kb::test::make_video(video, {160, 120, 3.0, true, false});
  }
  // No transcript is seeded for this video, so an analysis really has to transcribe.
  fs::path project() { return project_dir_of(data, video); }
};

TEST(AnalysisJobCloud, TranscribesInTheCloudAndClearsTheChunks) {
  CloudStudio s;
  ASSERT_TRUE(kb::store_api_key(*s.keys, kb::Provider::openai, "sk-cloud"));
  CloudFake cloud;
  // The reply has bare words with times and, separately, the full text with punctuation. The
  // expectations below need both: the stored words take their times from one and their commas and
  // exclamation marks from the other, so "well" becomes "Well,".
  cloud.script = {{200, R"({"language": "english", "text": "Well, hello there!",
      "words": [{"word": "well", "start": 0.1, "end": 0.3}, {"word": "hello", "start": 0.4, "end": 0.8},
                {"word": "there", "start": 0.9, "end": 1.2}]})"}};

  auto opened = s.ok("analyze", analyze_args(s.video, {{"cloud", true}}));
  // Three seconds of sound fit in a single chunk.
  EXPECT_EQ(cloud.uploads, 1u);
  EXPECT_EQ(s.new_events(), (std::vector<std::string>{"audio 0.0", "audio 1.0", "transcribe 0.0", "transcribe 1.0",
                                                      "find_clips 0.0", "find_clips 1.0"}));
  // The service answers with the language's name, while projects store its short code: "english"
  // becomes "en".
  EXPECT_EQ(opened["language"], "en");
  EXPECT_EQ(opened["word_count"], 3);
  auto stored = kb::load_transcript_file(s.project() / "transcript.json");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->words.size(), 3u);
  EXPECT_EQ(stored->words[0].text, "Well,");
  EXPECT_EQ(stored->words[2].text, "there!");
  EXPECT_FALSE(fs::exists(s.project() / "cloud-audio"));
  // The cloud path uploads its own chunks and leaves no WAV file for on-device use, although it
  // reports the same audio stage.
  EXPECT_FALSE(fs::exists(s.project() / "audio.wav"));
}

TEST(AnalysisJobCloud, FailuresKeepWhatARetryNeeds) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
    // Chunks stay when a retry could succeed with the same sound, as after correcting a key. They
    // go when the service did answer but found no speech, since sending them again would not help.
    bool chunks_kept;
  };
  const Case cases[] = {
      {"rejected key", 401, R"({"error": {"message": "Incorrect API key"}})",
       "OpenAI transcription failed: The API key was rejected. Check it in Settings. You can switch to on-device "
       "transcription in Settings.",
       true},
      {"no words", 200, R"({"text": "", "words": []})", "No speech was found in this video.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudStudio s;
    ASSERT_TRUE(kb::store_api_key(*s.keys, kb::Provider::openai, "sk-cloud"));
    // Made anew for each case, so the upload count starts at zero and the environment names the
    // current server.
    CloudFake cloud;
    cloud.script = {{c.status, c.body}};
    EXPECT_EQ(s.error("analyze", analyze_args(s.video, {{"cloud", true}})), c.error);
    // The chunks lie in the run's own folder inside "cloud-audio".
    bool kept = false;
    // With an error code a missing "cloud-audio" folder gives an empty loop instead of an
    // exception, and kept stays false, as the second case expects.
    std::error_code ec;
    for (const auto& run : fs::directory_iterator(s.project() / "cloud-audio", ec))
      kept = kept || fs::is_regular_file(run.path() / "chunk000.ogg");
    EXPECT_EQ(kept, c.chunks_kept);
    EXPECT_FALSE(fs::exists(s.project() / "transcript.json"));
  }

  // Without a key nothing starts; the model id is still checked first.
  CloudStudio s;
  EXPECT_EQ(s.error("analyze", analyze_args(s.video, {{"cloud", true}})),
            "Add your OpenAI API key in Settings to transcribe in the cloud.");
  // Both the key and the model are wrong here, so the message shows which check comes first.
  EXPECT_EQ(s.error("analyze", analyze_args(s.video, {{"cloud", true}, {"model", "nope"}})), "unknown model nope");
  EXPECT_TRUE(s.new_events().empty());
  // Even the project folder is not created, so a refused request leaves no trace on disk.
  EXPECT_FALSE(fs::exists(s.project()));
}

}  // namespace
