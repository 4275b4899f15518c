/*
 * Turns the audio of a source into one transcript through an OpenAI-style audio endpoint. FFmpeg
 * first cuts the audio into Opus pieces and ffprobe measures them, so that each chunk carries its
 * offset from the start of the source. The chunks are then uploaded in order, the word timings of
 * each answer are read relative to its chunk, and the offset moves them onto the source's time
 * line. Chunk paths that go through the run folder's descriptor work only while that folder is
 * held, so an `AudioChunks` has to live until its uploads are over.
 */
#include "core/ai/cloud_transcription.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace fs = std::filesystem;
using json::Json;

// The address is the OpenAI one of a fresh `ProviderEndpoints`, and `limits` keeps its defaults. A
// caller that wants another server or other limits sets those fields afterwards.
CloudTranscriber new_cloud_transcriber(std::string api_key) {
  CloudTranscriber t;
  t.base_url = ProviderEndpoints{}.base(Provider::openai);
  t.api_key = std::move(api_key);
  t.model = "whisper-1";
  return t;
}

namespace {

// A decimal number and nothing else around it; no locale is consulted.
std::optional<double> read_seconds(std::string_view text) {
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // `from_chars` takes no leading plus sign, so one is skipped by hand.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // The whole text has to be consumed: "12.5" is read, while "", "N/A" and "12.5s" give nothing.
  // `from_chars` also accepts "inf" and "nan", and either would spoil every offset summed after
  // it.
  if (ec != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// For callers that have only a path: it makes and opens the folder, then leaves the work to the
// overload below.
CoreResult<std::vector<AudioChunk>> split_audio_chunks(const FfmpegTools& tools, const fs::path& source,
                                                       const fs::path& folder) {
  if (auto made = files::create_dirs(folder); !made) return std::unexpected(CoreError::io(made.error()));
  auto opened = files::Folder::open(folder);
  if (!opened) return std::unexpected(CoreError::io(opened.error()));
  auto split = split_audio_chunks(tools, source, *opened);
  if (!split) return std::unexpected(split.error());
  // Named by their path: the run's folder is not held past this call.
  for (auto& chunk : split->chunks) chunk.path = split->run->path() / chunk.path.filename();
  // The list is a member and not a local variable, so without the move it would be copied.
  return std::move(split->chunks);
}

CoreResult<AudioChunks> split_audio_chunks(const FfmpegTools& tools, const fs::path& source,
                                           const files::Folder& folder) {
  // Clearing is done as far as possible: a folder that can't be listed or a file that can't be
  // removed does not stop the split.
  if (auto names = folder.names()) {
    // Chunks of an earlier run would only take up room: its files and its run folders go, and
    // a link among them is removed, never followed.
    for (const auto& name : *names) {
      // A subfolder without the run prefix matches neither branch and stays where it is.
      auto seen = folder.stat(name);
      if (seen && S_ISDIR(seen->st_mode) && name.starts_with(kChunkRunPrefix)) (void)folder.remove_tree(name);
      else if (seen && !S_ISDIR(seen->st_mode)) (void)folder.remove(name);
    }
  }
  // The segment muxer names its own files: it writes them into a new folder of this run, held
  // open, so no name inside it can have been planted and no folder renamed over it is written.
  auto run = files::ToolOutputFolder::create(folder, kChunkRunPrefix);
  if (!run) return std::unexpected(CoreError::io(run.error()));

  // The folder is named through its open descriptor, not by its place in the file system. The
  // muxer replaces `%03d` with a number padded by zeros.
  const std::string pattern = run->tool_path() + "/chunk%03d.ogg";
  // Only the audio is kept, as mono at 16 kHz. At 24 kbit/s a full segment of 1200 seconds comes
  // to about 3.6 MB (24,000 * 1200 / 8 bytes). The timestamps restart in each segment, which is
  // why the offsets have to be added back later.
  process::Command split{tools.ffmpeg,
                         {"-hide_banner",
                          "-y",
                          "-v",
                          "error",
                          "-i",
                          tool_path_argument(source).native(),
                          "-vn",
                          "-ac",
                          "1",
                          "-ar",
                          "16000",
                          "-c:a",
                          "libopus",
                          "-b:a",
                          "24k",
                          "-application",
                          "voip",
                          "-f",
                          "segment",
                          "-segment_time",
                          "1200",
                          "-reset_timestamps",
                          "1",
                          pattern},
                         std::nullopt,
                         media_tool_env()};
  // FFmpeg has to inherit the folder's descriptor, or the output path would lead nowhere in its
  // process.
  split.inherit = {run->fd()};
  auto ran = process::run(split);
  if (!ran) return std::unexpected(ran.error());
  // A full disk is looked for in the messages even when the exit status is a success, because
  // chunks cut short by it must not pass as complete.
  const bool no_space = reports_no_space(ran->output.err);
  if (!ran->output.exit.success() || no_space) {
    CoreError failed =
        CoreError::tool_failed("ffmpeg", ran->output.exit.code, tail_lines(text::lossy_utf8(ran->output.err), 12));
    failed.no_space = no_space;
    return std::unexpected(std::move(failed));
  }

  auto names = run->names();
  if (!names) return std::unexpected(CoreError::io(names.error()));
  std::vector<std::string> chunk_names;
  for (const auto& name : *names)
    if (fs::path(name).extension() == ".ogg") chunk_names.push_back(name);
  // The offsets are summed in this order, so it has to be the order of time. The padded numbers
  // see to that: "chunk002.ogg" comes before "chunk010.ogg".
  std::sort(chunk_names.begin(), chunk_names.end());

  AudioChunks chunks;
  // Each chunk starts where the measured lengths before it end. Lengths of 1200.02, 1199.98 and
  // 300 seconds give the offsets 0, 1200.02 and 2400.
  double offset = 0;
  for (const auto& name : chunk_names) {
    // This readable path appears only in the error message below.
    const fs::path path = run->path() / name;
    // Read later through the run's own descriptor, never by its path.
    const fs::path held = fs::path(run->tool_path()) / name;
    // Only a file of ours is measured and later sent: ffprobe reads the very file checked here.
    auto opened = run->open_own(name);
    if (!opened) return std::unexpected(CoreError::io(opened.error()));
    // The output format drops the section wrapper and the key, so ffprobe prints the bare number
    // of seconds.
    process::Command probe{tools.ffprobe,
                           {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                            fmt::format("/proc/self/fd/{}", *opened)},
                           std::nullopt,
                           media_tool_env()};
    probe.inherit = {*opened};
    auto probed = process::run(probe);
    ::close(*opened);
    // Looked at only after the close, so the descriptor is released when ffprobe could not be run
    // as well.
    if (!probed) return std::unexpected(probed.error());
    // The exit status is not looked at: the printed length is what counts.
    std::string out = text::lossy_utf8(probed->output.out);
    // The printed line ends in a line break, which `read_seconds` would refuse.
    auto seconds = read_seconds(unicode::trim_white_space(out));
    if (!seconds)
      return std::unexpected(CoreError::invalid(fmt::format("couldn't read the length of {}", text::path_text(path))));
    chunks.chunks.push_back(AudioChunk{held, offset});
    offset += *seconds;
  }
  // Handed over last, since the loop still needs `run`. From here the result keeps open the
  // descriptor its chunk paths go through.
  chunks.run.emplace(std::move(*run));
  return chunks;
}

// A name that is not in the table comes back in lower case, so a code such as "en" passes through
// unchanged.
std::string cloud_language_code(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kCodes{{
      {"english", "en"},
      {"spanish", "es"},
      {"french", "fr"},
      {"german", "de"},
      {"italian", "it"},
      {"portuguese", "pt"},
      {"dutch", "nl"},
      {"russian", "ru"},
      {"chinese", "zh"},
      {"japanese", "ja"},
      {"korean", "ko"},
      {"arabic", "ar"},
      {"hindi", "hi"},
      {"turkish", "tr"},
      {"polish", "pl"},
      {"indonesian", "id"},
      {"bengali", "bn"},
      {"urdu", "ur"},
  }};
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& [n, code] : kCodes)
    if (lower == n) return std::string(code);
  return lower;
}

namespace {

std::optional<double> number_member(const Json& object, std::string_view key) {
  const Json* m = member(object, {key});
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

}  // namespace

// Walks the timed words and the tokens of the full text side by side, comparing them by
// `word_key`. An element without a numeric start and end or without a word is left out, and an
// answer without a `words` array gives an empty list.
std::vector<Word> words_from_answer(const Json& answer) {
  std::string full = text_member(answer, {"text"}).value_or(std::string());
  auto tokens = unicode::split_white_space(full);
  std::vector<std::string> keys;
  keys.reserve(tokens.size());
  for (auto token : tokens) keys.push_back(text::word_key(token));

  std::vector<Word> words;
  const Json* list = member(answer, {"words"});
  if (!list || !list->is_array()) return words;
  std::size_t cursor = 0;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    auto start = number_member(element, "start");
    auto end = number_member(element, "end");
    auto raw = text_member(element, {"word"});
    if (!start || !end || !raw) continue;
    std::string_view trimmed = unicode::trim_white_space(*raw);
    if (trimmed.empty()) continue;

    Word word;
    word.text = std::string(trimmed);
    std::string key = text::word_key(trimmed);
    // Only the next six tokens are searched: with the cursor at 4 and 20 tokens, those at 4 to 9.
    // A common word can't match far ahead and leave the words between without their tokens.
    std::size_t last = std::min(tokens.size(), cursor + 6);
    for (std::size_t k = cursor; k < last; ++k) {
      if (keys[k] == key) {
        word.text = std::string(tokens[k]);
        // Moving past the match means no token is used twice. Without a match the cursor stays and
        // the word keeps the spelling it came with.
        cursor = k + 1;
        break;
      }
    }
    word.start = *start;
    // An end before the start is raised to it: 3.2 to 3.1 becomes 3.2 to 3.2.
    word.end = std::max(*end, *start);
    words.push_back(std::move(word));
  }
  return words;
}

namespace {

std::expected<Json, ProviderError> upload_chunk(const CloudTranscriber& transcriber, const AudioChunk& chunk,
                                                const std::optional<std::string>& language) {
  // The chunk was checked as a file of ours; whatever is renamed over it since is not sent.
  auto bytes = files::read_own(chunk.path);
  if (!bytes) return std::unexpected(ProviderError::Network(bytes.error()));

  std::vector<net::FormPart> form;
  form.push_back({"file", std::move(*bytes), std::string("audio.ogg"), std::string("audio/ogg")});
  form.push_back({"model", transcriber.model, std::nullopt, std::nullopt});
  // The API gives word timings only with the verbose format, which also carries the detected
  // language.
  form.push_back({"response_format", "verbose_json", std::nullopt, std::nullopt});
  form.push_back({"timestamp_granularities[]", "word", std::nullopt, std::nullopt});
  if (language) form.push_back({"language", *language, std::nullopt, std::nullopt});

  std::string url = net::without_trailing_slash(transcriber.base_url) + "/audio/transcriptions";
  auto request = with_bearer(new_request(http_client(transcriber.limits), "POST", url), transcriber.api_key);
  request.http.multipart(std::move(form));
  // No head at all: the client's own description, which names no address.
  return json_answer(request.http.send(),
                     [](const net::HttpError& e) { return ProviderError::Network(e.description); });
}

}  // namespace

// Nothing is kept from the chunks already done when a later one fails: the caller gets either the
// whole transcript or the error.
std::expected<Transcript, ProviderError> transcribe_cloud(const CloudTranscriber& transcriber,
                                                          const std::vector<AudioChunk>& chunks,
                                                          const CloudTranscribeOptions& options) {
  Transcript result;
  std::optional<std::string> found;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    auto answer = upload_chunk(transcriber, chunks[k], options.language);
    // A server may echo the key back in an error text.
    if (!answer) return std::unexpected(redact_secret(std::move(answer.error()), transcriber.api_key));
    // The first chunk whose answer names a language decides; later ones don't change it.
    if (!found) {
      if (auto name = text_member(*answer, {"language"})) found = cloud_language_code(*name);
    }
    for (Word& word : words_from_answer(*answer)) {
      // A word at 3.5 seconds in a chunk with offset 1200.02 lands at 1203.52.
      word.start += chunks[k].offset;
      word.end += chunks[k].offset;
      result.words.push_back(std::move(word));
    }
    if (options.progress) options.progress(static_cast<double>(k + 1) / static_cast<double>(chunks.size()));
  }
  // A language the caller asked for wins over the detected one and is passed on as given.
  result.language = options.language ? options.language : found;
  return result;
}

}  // namespace kb
