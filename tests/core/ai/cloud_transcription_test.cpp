/*
 * Tests cloud transcription in its three stages: cutting audio into chunks, reading the words and
 * language of one answer, and uploading the chunks and merging their answers. Shell scripts in a
 * temporary folder stand in for ffmpeg and ffprobe, and a local HTTP server records each upload
 * and replies from a queue, so neither real tools nor a real service is needed. The stages meet in
 * AudioChunk, a path with its offset in seconds: splitting produces the list, and transcribing
 * adds each offset to the times in that chunk's answer. The upload tests read the server's records
 * after transcribe_cloud has returned.
 */
#include "core/ai/cloud_transcription.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "support/fake_http.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::AudioChunk;
using kb::ProviderError;
using kb::json::Json;

// ---- chunking -------------------------------------------------------------------------------

// A fake ffmpeg that logs its arguments and writes the chunks named in `names` into the folder
// of its last argument; a fake ffprobe that prints the length found in "<chunk>.len".
struct FakeTools {
  kb::test::TempDir bin;
  // Has to stay below bin: members are initialised in the order they are declared, and these paths
  // are built from bin.
  kb::FfmpegTools tools{bin / "ffmpeg", bin / "ffprobe"};
  // ffmpeg_tail runs after the chunks are written, so it can use $dir to add files and can set the
  // exit status. With empty names the loop writes nothing. The ffprobe script ends with status 1
  // even when it has printed a length, so the length has to be taken from the output and not from
  // the status.
  explicit FakeTools(const std::string& names, const std::string& ffmpeg_tail = "exit 0\n") {
    // Logs one argument per line. The empty loop over the arguments leaves the last one in $last,
    // from which the output folder is taken.
    kb::test::write_script(tools.ffmpeg,
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (bin / "args").string() +
                               "'\n"
                               "for last; do :; done\n"
                               "dir=$(dirname \"$last\")\n"
                               "for n in " +
                               names + "; do printf 'bytes of %s' $n > \"$dir/$n\"; done\n" + ffmpeg_tail);
    // Given the chunk as the descriptor it inherits: its name tells where the length lies.
    kb::test::write_script(tools.ffprobe, "cat \"$(readlink \"$7\").len\" 2>/dev/null\nexit 1\n");
  }
};

TEST(SplitAudioChunks, ClearsTheFolderRunsTheSegmenterAndSumsMeasuredLengths) {
  kb::test::TempDir project;
  fs::path folder = project / "cloud-audio";
  // The clearing is selective: loose files and the chunks- folder of an earlier run must go, while
  // a subfolder with another name stays.
  fs::create_directories(folder / "keep");
  fs::create_directories(folder / "chunks-Ab12Cd");
  kb::test::write_file(folder / "chunks-Ab12Cd" / "chunk000.ogg", "an earlier run's");
  kb::test::write_file(folder / "chunk009.ogg", "left from an earlier run");
  kb::test::write_file(folder / "stray.wav", "x");
  // The lengths sit next to the chunks, made by the fake ffmpeg (the clearing runs before it).
  std::string lengths =
      "printf '1199.98\\n' > \"$dir/chunk000.ogg.len\"; printf ' 1200.02 ' > \"$dir/chunk001.ogg.len\";"
      " printf 3 > \"$dir/chunk002.ogg.len\"\n";
  // The chunk names are out of order, so the result has to be sorted. The last three names must
  // not be taken for chunks: chunk000.ogg.part, .ogg and notes.txt. The lengths also vary in form,
  // with a newline, with spaces around the number and with neither.
  FakeTools measured("chunk002.ogg chunk000.ogg chunk001.ogg chunk000.ogg.part .ogg notes.txt", lengths);

  auto chunks = kb::split_audio_chunks(measured.tools, project / "in.mp4", folder);
  ASSERT_TRUE(chunks) << chunks.error().display();
  ASSERT_EQ(chunks->size(), 3u);
  // In a new folder of this run inside the given one.
  const fs::path run = (*chunks)[0].path.parent_path();
  EXPECT_EQ(run.parent_path(), folder);
  EXPECT_TRUE(run.filename().native().starts_with("chunks-")) << run;
  EXPECT_EQ((*chunks)[0].path, run / "chunk000.ogg");
  EXPECT_EQ((*chunks)[1].path, run / "chunk001.ogg");
  EXPECT_EQ((*chunks)[2].path, run / "chunk002.ogg");
  // Each offset is the sum of the measured lengths before it, not a multiple of the 1200 seconds
  // asked for: 0, then 1199.98, then 1199.98 + 1200.02. The last chunk's own length of 3 enters no
  // offset. Exact comparison works because the same additions in the same order give the same
  // double.
  EXPECT_EQ((*chunks)[0].offset, 0.0);
  EXPECT_EQ((*chunks)[1].offset, 1199.98);
  EXPECT_EQ((*chunks)[2].offset, 1199.98 + 1200.02);
  EXPECT_FALSE(fs::exists(folder / "chunk009.ogg"));
  EXPECT_FALSE(fs::exists(folder / "stray.wav"));
  EXPECT_FALSE(fs::exists(folder / "chunks-Ab12Cd"));
  EXPECT_TRUE(fs::is_directory(folder / "keep"));

  // The pattern starts with the descriptor of the run's folder, which FFmpeg inherits.
  std::string expected;
  // Built in the form the fake ffmpeg logs, one argument per line, so a changed, missing or
  // reordered option shows up as a difference.
  for (const char* a : {"-hide_banner", "-y", "-v", "error", "-i"}) expected += std::string(a) + "\n";
  expected += (project / "in.mp4").string() + "\n";
  for (const char* a : {"-vn", "-ac", "1", "-ar", "16000", "-c:a", "libopus", "-b:a", "24k", "-application", "voip",
                        "-f", "segment", "-segment_time", "1200", "-reset_timestamps", "1"})
    expected += std::string(a) + "\n";
  expected += "/proc/self/fd/";
  const std::string args = kb::test::read_file(measured.bin / "args");
  // The descriptor's number is not known beforehand, so the log is compared only up to it and
  // again from the file pattern after it.
  EXPECT_TRUE(args.starts_with(expected)) << args;
  EXPECT_TRUE(args.ends_with("/chunk%03d.ogg\n")) << args;
}

// A chunk the segmenter left that is no file of ours (a link, here to a file outside) is never
// measured or sent.
TEST(SplitAudioChunks, AChunkThatIsALinkIsRefused) {
  kb::test::TempDir project;
  kb::test::write_file(project / "outside.ogg", "not ours to send");
  // No names are given, so the tail alone makes the chunk, as a link. The link's target exists and
  // is readable, so the refusal must come from the link itself.
  FakeTools fake("", "ln -s '" + (project / "outside.ogg").string() + "' \"$dir/chunk000.ogg\"\n");
  auto chunks = kb::split_audio_chunks(fake.tools, project / "in.mp4", project / "cloud-audio");
  ASSERT_FALSE(chunks);
  EXPECT_TRUE(chunks.error().display().ends_with("/chunk000.ogg is not a file of our own")) << chunks.error().display();
}

TEST(SplitAudioChunks, AnUnreadableLengthNamesTheChunk) {
  // The whole output must be a usable number: 12.5s and 1,5 are refused although they begin with
  // one, and so is nan, which many number parsers accept. An empty output fails in the same way.
  for (std::string printed : {"abc", "", "12.5s", "nan", "1,5"}) {
    SCOPED_TRACE(printed);
    FakeTools fake("chunk000.ogg", "printf '" + printed + "' > \"$dir/chunk000.ogg.len\"\n");
    kb::test::TempDir project;
    auto chunks = kb::split_audio_chunks(fake.tools, project / "in.mp4", project / "cloud-audio");
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().kind, kb::CoreError::Kind::Invalid);
    // The run's folder ends in a part that differs from run to run, so the message is checked on
    // both sides of it.
    EXPECT_TRUE(chunks.error().text.starts_with("couldn't read the length of " +
                                                (project / "cloud-audio" / "chunks-").string()))
        << chunks.error().text;
    EXPECT_TRUE(chunks.error().text.ends_with("/chunk000.ogg")) << chunks.error().text;
  }
}

TEST(SplitAudioChunks, AFailingFfmpegKeepsTheLastTwelveLinesOfItsErrors) {
  // Twenty lines go to stderr, more than are kept, and status 3 has to come back as the error's
  // code.
  FakeTools fake("", "i=1; while [ $i -le 20 ]; do echo \"line $i\" >&2; i=$((i+1)); done\nexit 3\n");
  kb::test::TempDir project;
  auto chunks = kb::split_audio_chunks(fake.tools, project / "in.mp4", project / "cloud-audio");
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error().kind, kb::CoreError::Kind::ToolFailed);
  EXPECT_EQ(chunks.error().text, "ffmpeg");
  EXPECT_EQ(chunks.error().code, 3);
  std::string tail;
  // The last twelve of twenty lines are 9 to 20. Newlines stand between them, with none at the
  // end.
  for (int i = 9; i <= 20; ++i) tail += (i > 9 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(chunks.error().stderr_tail, tail);
}

// ---- reading one answer ---------------------------------------------------------------------

std::vector<std::string> texts(const std::vector<kb::Word>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

Json words_json(std::initializer_list<std::string> list) {
  Json words = Json::array();
  // Gives each word its own second: the first runs from 0 to 0.5, the second from 1 to 1.5.
  double t = 0;
  for (const auto& w : list) {
    words.push_back({{"word", w}, {"start", t}, {"end", t + 0.5}});
    t += 1;
  }
  return words;
}

TEST(CloudAnswer, WordsTakeTheirTokensFromTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::initializer_list<std::string> words;
    std::vector<std::string> expected;
  };
  // Words are matched to the text's tokens by their lower-cased letters, so "its" finds "It's" and
  // takes over its spelling. The search goes on behind the last match: the second "yes" gets
  // "yes", because "Yes." is used up. A word that finds nothing, like "zebra", leaves the position
  // alone, so "two" still matches after it.
  const Case cases[] = {
      {"punctuation and capitals",
       "Hello, world! It's fine.",
       {"hello", "world", "its", "fine"},
       {"Hello,", "world!", "It's", "fine."}},
      {"a word without a match keeps its text and the cursor",
       "One two three.",
       {"one", "zebra", "two", "three"},
       {"One", "zebra", "two", "three."}},
      {"the match is looked for in six tokens only", "a b c d e f g target", {"target"}, {"target"}},
      {"the sixth token still matches", "a b c d e Target!", {"target"}, {"Target!"}},
      {"a matched token is not used twice", "Yes. yes", {"yes", "yes"}, {"Yes.", "yes"}},
      {"unicode letters are lower-cased", "ÉCOLE, Straße", {"école", "straße"}, {"ÉCOLE,", "Straße"}},
      {"two keys without letters are equal", "— Well", {"...", "well"}, {"—", "Well"}},
      {"no text keeps the words", "", {"alone"}, {"alone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = {{"text", c.text}, {"words", words_json(c.words)}};
    EXPECT_EQ(texts(kb::words_from_answer(answer)), c.expected);
  }
}

TEST(CloudAnswer, UnusableElementsAreSkippedAndEndsNeverPrecedeStarts) {
  // Five elements are unusable: one without a start, one with a blank word, one whose start is a
  // string, one whose word is a number, and a bare string. They are dropped one by one and the
  // rest are kept. The spaces around " a " are trimmed.
  Json answer = Json::parse(R"({"text": "a b c", "words": [
      {"word": " a ", "start": 1, "end": 2},
      {"word": "x", "end": 2},
      {"word": "   ", "start": 1, "end": 2},
      {"word": "y", "start": "1", "end": 2},
      {"word": 5, "start": 1, "end": 2},
      "z",
      {"word": "b", "start": 4.5, "end": 3.0},
      {"word": "c", "start": 5, "end": 6.25}]})");
  auto words = kb::words_from_answer(answer);
  ASSERT_EQ(texts(words), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(words[0].start, 1.0);
  EXPECT_EQ(words[0].end, 2.0);
  // The answer's end of 3.0 lies before the start of 4.5, so it is raised to the start.
  EXPECT_EQ(words[1].end, 4.5);
  EXPECT_EQ(words[2].end, 6.25);
  // The answer carries no confidence, and the field stays empty instead of getting a made-up
  // value.
  EXPECT_FALSE(words[0].confidence);
  // An answer of the wrong shape gives an empty list and neither throws nor fails.
  for (const char* odd : {R"([1,2])", R"("text")", R"({"words": {"a": 1}})", R"({"text": 3, "words": []})"})
    EXPECT_TRUE(kb::words_from_answer(Json::parse(odd)).empty()) << odd;
}

TEST(CloudAnswer, LanguageNamesBecomeCodes) {
  // Known names match in any case. An unknown name is only lower-cased, so "Klingon" becomes
  // "klingon", and a code such as "en" passes through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"english", "en"},    {"English", "en"},      {"JAPANESE", "ja"}, {"urdu", "ur"},
      {"indonesian", "id"}, {"Klingon", "klingon"}, {"", ""},           {"en", "en"},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(kb::cloud_language_code(name), code) << name;
}

// ---- uploads --------------------------------------------------------------------------------

struct Part {
  // The filename is empty for a plain form field, which tells it apart from the uploaded file.
  std::string name, filename, content_type, content;
};

struct Upload {
  std::string authorization;
  std::vector<Part> parts;  // in arrival order
};

// The transcription endpoint: records each upload's parts as they arrive and answers from a
// script, one answer per request (the last one repeats).
struct FakeTranscriber {
  kb::test::FakeServer fake;
  // Guards uploads and script, which the handler changes on the server's side while the test runs
  // on its own thread.
  std::mutex mutex;
  std::vector<Upload> uploads;
  std::deque<std::pair<int, std::string>> script;

  FakeTranscriber() {
    fake.server.Post("/v1/audio/transcriptions",
                     [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                       Upload upload;
                       upload.authorization = req.get_header_value("Authorization");
                       if (req.is_multipart_form_data()) {
                         // The first callback opens a part and the second delivers its bytes,
                         // possibly in several pieces, so they are appended to the part opened
                         // last.
                         read(
                             [&](const httplib::MultipartFormData& head) {
                               upload.parts.push_back({head.name, head.filename, head.content_type, {}});
                               return true;
                             },
                             [&](const char* data, std::size_t size) {
                               upload.parts.back().content.append(data, size);
                               return true;
                             });
                       }
                       // Taken only once the body has been read, so a slow upload does not hold
                       // the lock.
                       std::lock_guard lock(mutex);
                       uploads.push_back(std::move(upload));
                       // Without a script each request gets status 500 and an empty body.
                       auto [status, body] = script.empty() ? std::pair<int, std::string>{500, ""} : script.front();
                       // The last answer stays in the queue. With two answers, the first request
                       // takes the first, and every later request gets the second.
                       if (script.size() > 1) script.pop_front();
                       res.status = status;
                       res.set_content(body, "application/json");
                     });
    // Started after the route is registered, so the first request already finds it.
    fake.start();
  }
  // The suffix completes the base address, so a test can vary how it ends. The client has to
  // append the rest of the route above, /audio/transcriptions.
  kb::CloudTranscriber transcriber(const std::string& base_suffix = "/v1") {
    auto t = kb::new_cloud_transcriber("sk-test-key");
    t.base_url = fake.base() + base_suffix;
    return t;
  }
};

// Chunk files with bytes a text field would mangle.
struct Chunks {
  kb::test::TempDir dir;
  std::vector<AudioChunk> list;
  explicit Chunks(std::initializer_list<double> offsets) {
    int k = 0;
    for (double offset : offsets) {
      fs::path p = dir / ("chunk00" + std::to_string(k) + ".ogg");
      // The length of 9 is given because the bytes contain a NUL, at which a plain C string would
      // end: 4 for OggS, 1 for the NUL, 2 for the line break and 2 for the dashes. The line break
      // and dashes resemble a multipart boundary, and the number at the end makes each file
      // different.
      kb::test::write_file(p, std::string("OggS\0\r\n--", 9) + std::to_string(k));
      list.push_back({p, offset});
      ++k;
    }
  }
};

TEST(TranscribeCloud, UploadsEachChunkInOrderAndMergesWithOffsets) {
  FakeTranscriber server;
  server.script = {
      {200, R"({"language": "English", "text": "Hello, there.",
               "words": [{"word": "hello", "start": 0.0, "end": 0.4}, {"word": "there", "start": 0.5, "end": 0.9}]})"},
      {200, R"({"language": "german", "text": "Bye!", "words": [{"word": "bye", "start": 5, "end": 5.5}]})"},
  };
  Chunks chunks({0.0, 1199.98});
  std::vector<double> progress;
  // The extra slashes have to be dropped from the base address, or the request would miss the
  // server's route.
  auto t = kb::transcribe_cloud(server.transcriber("/v1///"), chunks.list,
                                {.progress = [&](double f) { progress.push_back(f); }});
  ASSERT_TRUE(t) << kb::provider_error_display(t.error());

  ASSERT_EQ(server.uploads.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& up = server.uploads[k];
    EXPECT_EQ(up.authorization, "Bearer sk-test-key");
    // File, model, format and granularity. No language part is sent, because the caller named
    // none.
    ASSERT_EQ(up.parts.size(), 4u);
    EXPECT_EQ(up.parts[0].name, "file");
    EXPECT_EQ(up.parts[0].filename, "audio.ogg");
    EXPECT_EQ(up.parts[0].content_type, "audio/ogg");
    // Compared byte for byte, which also shows that chunk k went out as upload k.
    EXPECT_EQ(up.parts[0].content, kb::test::read_file(chunks.list[k].path));
    EXPECT_EQ(up.parts[1].name, "model");
    EXPECT_EQ(up.parts[1].content, "whisper-1");
    EXPECT_EQ(up.parts[2].name, "response_format");
    EXPECT_EQ(up.parts[2].content, "verbose_json");
    EXPECT_EQ(up.parts[3].name, "timestamp_granularities[]");
    EXPECT_EQ(up.parts[3].content, "word");
    EXPECT_EQ(up.parts[1].filename, "");
  }

  ASSERT_EQ(texts(t->words), (std::vector<std::string>{"Hello,", "there.", "Bye!"}));
  EXPECT_EQ(t->words[1].end, 0.9);
  // Times in an answer count from the start of its chunk: 5 seconds into the second chunk is
  // 1199.98 + 5 in the whole recording.
  EXPECT_EQ(t->words[2].start, 1199.98 + 5.0);
  EXPECT_EQ(t->words[2].end, 1199.98 + 5.5);
  EXPECT_EQ(t->language, "en");  // the first chunk that names one
  // Progress is the share of chunks done, reported after each one: 1 of 2, then 2 of 2.
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
}

TEST(TranscribeCloud, TheCallersLanguageIsSentAndWins) {
  FakeTranscriber server;
  // The second answer names French, which must not replace the caller's choice. It also has no
  // text, which is no error.
  server.script = {{200, R"({"text": "x", "words": []})"}, {200, R"({"language": "french", "words": []})"}};
  Chunks chunks({0.0, 10.0});
  auto t = kb::transcribe_cloud(server.transcriber(), chunks.list, {.language = "nl"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->language, "nl");
  EXPECT_TRUE(t->words.empty());
  // The caller's language adds a fifth part after the four usual ones.
  ASSERT_EQ(server.uploads[0].parts.size(), 5u);
  EXPECT_EQ(server.uploads[0].parts[4].name, "language");
  EXPECT_EQ(server.uploads[0].parts[4].content, "nl");

  // Without the caller's language, one found after a chunk without any is taken.
  FakeTranscriber second;
  // The second answer has neither text nor words and still counts as a success that yields a
  // language.
  second.script = {{200, R"({"words": []})"}, {200, R"({"language": "French"})"}};
  auto found = kb::transcribe_cloud(second.transcriber(), chunks.list, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->language, "fr");
  EXPECT_EQ(second.uploads[0].parts.size(), 4u);

  // No chunks: nothing is sent.
  auto none = kb::transcribe_cloud(second.transcriber(), {}, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->language);
  // Still the two uploads of the call before, so the empty list caused no request.
  EXPECT_EQ(second.uploads.size(), 2u);
}

TEST(TranscribeCloud, FailuresEndTheWholeTranscription) {
  using K = ProviderError::Kind;
  struct Case {
    const char* name;
    std::deque<std::pair<int, std::string>> script;
    K kind;
    std::size_t uploads;
  };
  const std::string ok = R"({"text": "a", "words": [{"word": "a", "start": 0, "end": 1}]})";
  std::string past_the_cap = R"({"words": [], "text": ")";
  // Fills the text so that the whole body is one byte over the limit. The opening has 23
  // characters and the closing 2, so the limit minus 24 letters are added: 23 + (limit - 24) + 2 =
  // limit + 1. The body stays valid JSON, so only its size can make it fail.
  past_the_cap.append(kb::kProviderAnswerLimit + 1 - past_the_cap.size() - 2, 'a');
  past_the_cap += "\"}";
  const Case cases[] = {
      {"401 after a good chunk", {{200, ok}, {401, R"({"error": {"message": "bad key sk-test-key"}})"}}, K::Auth, 2},
      {"quota", {{429, R"({"error": {"code": "insufficient_quota"}})"}}, K::Quota, 1},
      {"server down", {{503, "busy"}}, K::Unavailable, 1},
      {"2xx that is not JSON", {{200, "<html>"}}, K::Unexpected, 1},
      {"other status", {{400, R"({"error": {"message": "echo sk-test-key"}})"}}, K::Http, 1},
      {"a good answer past the size cap", {{200, past_the_cap}}, K::Unexpected, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTranscriber server;
    server.script = c.script;
    // Two chunks, so that an upload count of 1 shows that a failure is neither retried nor
    // followed by the next chunk.
    Chunks chunks({0.0, 600.0});
    int calls = 0;
    auto t = kb::transcribe_cloud(server.transcriber(), chunks.list, {.progress = [&](double) { ++calls; }});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, c.kind);
    // Two of the answers repeat the key in their message. It must not reach the error's text,
    // which may be shown or logged.
    EXPECT_EQ(t.error().text.find("sk-test-key"), std::string::npos) << t.error().text;
    EXPECT_EQ(server.uploads.size(), c.uploads);
    // Progress is reported only for chunks that succeeded, and the last upload is the one that
    // failed: 2 uploads give 1 call, and 1 upload gives none.
    EXPECT_EQ(calls, static_cast<int>(c.uploads) - 1);
  }
}

TEST(TranscribeCloud, UnreadableChunksAndDeadServersAreNetworkFailures) {
  FakeTranscriber server;
  server.script = {{200, R"({"words": []})"}};
  Chunks chunks({0.0});
  // The file was never written. The failure has to come before any request, which the empty upload
  // list below confirms.
  std::vector<AudioChunk> missing{{chunks.dir / "gone.ogg", 0.0}};
  auto unread = kb::transcribe_cloud(server.transcriber(), missing, {});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind, ProviderError::Kind::Network);
  EXPECT_FALSE(unread.error().text.empty());
  EXPECT_TRUE(server.uploads.empty());

  // A port nobody listens on: the client's own text, without the address.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one. The socket never listens,
  // so connections to that port are refused, and it stays open until the call has returned so that
  // no other program can take the port meanwhile.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Goes in as the size of the buffer. The call then fills in the address with the port that was
  // picked.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto t = kb::new_cloud_transcriber("sk-test-key");
  // The port is stored in network byte order and has to be converted before it is printed.
  t.base_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1";
  auto refused = kb::transcribe_cloud(t, chunks.list, {});
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProviderError::Kind::Network);
  EXPECT_EQ(refused.error().text, "Couldn't connect to server");
}

}  // namespace
