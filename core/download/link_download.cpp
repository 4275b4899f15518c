/*
 * Downloads one video by running yt-dlp as a child process in a work folder of its own and moving
 * the finished file out of it. ytdlp_arguments makes yt-dlp mark its output lines with "[title] ",
 * "[progress] " and "[file] ", and download_link's read loop sorts them by these marks, so the two
 * must change together. After a failure, describe_ytdlp_failure picks the sentence, with
 * ytdlp_error_detail supplying the detail and map_ytdlp_error the general wording. The process id
 * in a work folder's name lets a later run clear folders whose process is gone.
 */
#include "core/download/link_download.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/media/tools.hpp"
#include "core/process/process.hpp"
#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How often a silent yt-dlp is looked at for a cancel.
constexpr auto kCancelPoll = 200ms;

// After the process id in a work folder's name: ".<pid>.download-XXXXXX".
constexpr std::string_view kWorkFolderMark = ".download-";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// Expects text already lowered by ascii_lower, since the phrases are in lower case. It decides the
// kind of error, while map_ytdlp_error picks the sentence from phrases of its own.
bool needs_signin(std::string_view low) {
  return contains_any(low, {"confirm your age", "age-restricted", "inappropriate for some users", "not a bot",
                            "private video", "members-only", "join this channel", "sign in"});
}

// A decimal number filling the whole text ("+" allowed in front, as in "+5").
std::optional<double> parse_number(std::string_view text) {
  // from_chars takes a leading '-' but no '+', so the '+' is cut off here; without the second
  // check "+-5" would be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "12abc" fails the end check, and empty text sets the error code. "nan"
  // does parse, which is why ProgressScale::feed tests for it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Two streams of a merged format arrive one after the other, each from 0 to 100 percent; the
// caller sees one fraction that never goes back.
struct ProgressScale {
  int phase = 0;
  double last = 0.0;
  double shown = 0.0;

  // Turns "45.0%" into 0.45 and, in the first stream, into 0.45 * 0.85 = 0.3825. Text that is no
  // number gives none and leaves the state alone.
  std::optional<double> feed(std::string_view report) {
    std::string_view t = unicode::trim_white_space(report);
    while (!t.empty() && t.back() == '%') t.remove_suffix(1);
    t = unicode::trim_white_space(t);
    auto number = parse_number(t);
    if (!number) return std::nullopt;
    double f = *number / 100.0;
    // A NaN skips the clamp here and the maximum below, so the caller gets the last shown value
    // again.
    if (!std::isnan(f)) f = std::min(std::max(f, 0.0), 1.0);
    // A fall of more than 0.3 means the next stream has begun: after 1.0, a report of 2% moves to
    // phase 1 and gives 0.85 + 0.02 * 0.14 = 0.8528. Smaller falls stay in the phase and are
    // hidden by the maximum below.
    if (last > f + 0.3) ++phase;
    // The first stream fills 0 to 0.85 and the second 0.85 to 0.99, where further ones stay. 1.0
    // is left for download_link to report once the file is in place.
    double v = phase == 0 ? f * 0.85 : phase == 1 ? 0.85 + f * 0.14 : 0.99;
    if (!std::isnan(v)) shown = std::max(shown, v);
    last = f;
    return shown;
  }
};

// The folder of an earlier run whose process is gone (killed before it could remove it):
// ".<pid>.download-XXXXXX", or ".<pid>-<n>.download" as earlier versions named it.
bool abandoned_work_folder(const files::Folder& folder, const std::string& name) {
  constexpr std::string_view kOldSuffix = ".download";
  if (name.size() < 3 || name[0] != '.') return false;
  long pid = 0;
  const char* first = name.data() + 1;
  const char* last = name.data() + name.size();
  // Stops at the first byte after the digits: ".123.download-ab" gives 123 and leaves
  // ".download-ab", while ".123-4.download" leaves "-4.download".
  auto [end, ec] = std::from_chars(first, last, pid);
  // Zero and negative ids must not reach kill(), where they stand for process groups.
  if (ec != std::errc() || end == last || pid <= 0) return false;
  std::string_view rest(end, static_cast<std::size_t>(last - end));
  const bool ours = rest.starts_with(kWorkFolderMark) || (rest.starts_with('-') && rest.ends_with(kOldSuffix));
  if (!ours) return false;
  auto info = folder.stat(name);
  if (!info || !S_ISDIR(info->st_mode)) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone proves it
  // gone; EPERM means it runs under another user, so the folder stays. An id since taken by
  // another process also keeps the folder.
  return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

bool is_http_url(std::string_view text) {
  std::string_view t = unicode::trim_white_space(text);
  if (t.size() <= 10) return false;
  if (!t.starts_with("https://") && !t.starts_with("http://")) return false;
  for (std::size_t i = 0; i < t.size();) {
    if (unicode::is_white_space(unicode::next_code_point(t, i))) return false;
  }
  return true;
}

std::vector<std::string> ytdlp_arguments(const DownloadTools& tools, std::string_view link,
                                         std::optional<SigninBrowser> browser) {
  // --newline puts each progress report on its own line, which the line-by-line reading depends
  // on. --print makes yt-dlp quiet, and --progress brings the reports back. The format choice
  // prefers H.264 video up to 1080 lines, then any codec up to that height, then a single ready
  // file, and last whatever there is.
  std::vector<std::string> args{
      "--ignore-config",
      "--no-playlist",
      "--newline",
      "--no-colors",
      "--progress",
      "--restrict-filenames",
      "--no-mtime",
      "-f",
      "bv*[height<=1080][vcodec^=avc1]+ba/bv*[height<=1080]+ba/b[height<=1080]/b",
      "--merge-output-format",
      "mp4",
      "--progress-template",
      "download:[progress] %(progress._percent_str)s",
      "--print",
      "before_dl:[title] %(title)s",
      "--print",
      "after_move:[file] %(filepath)s",
      "-o",
      "%(extractor_key)s-%(id)s.%(ext)s",
  };
  // A bare "ffmpeg" has no folder to pass on, so yt-dlp searches for it itself; "/opt/bin/ffmpeg"
  // gives "/opt/bin".
  if (tools.ffmpeg && tools.ffmpeg->has_relative_path() && !tools.ffmpeg->parent_path().empty()) {
    args.push_back("--ffmpeg-location");
    args.push_back(tools.ffmpeg->parent_path().string());
  }
  if (tools.deno) {
    args.push_back("--js-runtimes");
    args.push_back("deno:" + tools.deno->string());
  }
  if (browser) {
    args.push_back("--cookies-from-browser");
    args.push_back(std::string(ytdlp_browser_name(*browser)));
  }
  // Ends the options, so the text after it is taken as a link even if it starts with a dash.
  args.push_back("--");
  args.push_back(std::string(unicode::trim_white_space(link)));
  return args;
}

void remove_abandoned_downloads(const files::Folder& output) {
  auto names = output.names();
  if (!names) return;
  for (const auto& name : *names)
    if (abandoned_work_folder(output, name)) (void)output.remove_tree(name);
}

CoreResult<DownloadedVideo> download_link(const DownloadTools& tools, std::string_view link, const fs::path& output_dir,
                                          const LinkDownloadOptions& options) {
  std::string_view trimmed = unicode::trim_white_space(link);
  if (!is_http_url(trimmed)) return std::unexpected(CoreError::invalid("that doesn't look like a link"));
  // The folder itself is the caller's to choose (a link the caller made there is followed);
  // nothing below it is.
  if (auto made = files::create_dirs(output_dir); !made) return std::unexpected(CoreError::io(made.error()));
  auto output = files::Folder::open(output_dir);
  if (!output) return std::unexpected(CoreError::io(output.error()));
  return download_link(tools, link, *output, options);
}

CoreResult<DownloadedVideo> download_link(const DownloadTools& tools, std::string_view link,
                                          const files::Folder& output, const LinkDownloadOptions& options) {
  std::string_view trimmed = unicode::trim_white_space(link);
  if (!is_http_url(trimmed)) return std::unexpected(CoreError::invalid("that doesn't look like a link"));
  const fs::path& output_dir = output.path();

  // A cancel that came before the start needs no process at all.
  if (options.cancel.stop_requested()) return std::unexpected(CoreError::cancelled());

  // yt-dlp names its files from the template and opens a name that is already taken, link or
  // not: it writes into a new folder of ours, and the finished file is moved out of it.
  remove_abandoned_downloads(output);
  auto work =
      files::ToolOutputFolder::create(output, fmt::format(".{}{}", static_cast<long>(::getpid()), kWorkFolderMark));
  if (!work) return std::unexpected(CoreError::io(work.error()));
  // Removes the work folder on every return from here on, with whatever partial files it holds. It
  // stands after work, which it refers to, and before child, so the child object is destroyed
  // first.
  struct RemoveWork {
    const files::ToolOutputFolder& folder;
    ~RemoveWork() { folder.remove(); }
  } remove_work{*work};

  process::Command command;
  command.program = tools.ytdlp;
  command.args = ytdlp_arguments(tools, trimmed, options.browser);
  // The child changes into the folder through our descriptor, before its program runs: it works
  // in this very folder whatever is renamed over its name.
  command.cwd = work->tool_path();
  auto child = process::Child::spawn(command);
  if (!child) return std::unexpected(child.error());

  std::string title;
  std::optional<std::string> file;
  ProgressScale scale;
  bool cancelled = false;
  for (;;) {
    // None means either that 200 ms passed without a line or that the output has ended; eof()
    // tells them apart. The time limit is what lets a silent yt-dlp be cancelled.
    auto line = child->read_line(kCancelPoll);
    // Past the end of the output there is nothing left to stop.
    if (!line && child->eof()) break;
    if (options.cancel.stop_requested()) {
      child->kill();
      cancelled = true;
      break;
    }
    if (!line) continue;
    std::string text = text::lossy_utf8(*line);
    std::string_view v = text;
    if (v.starts_with("[title] ")) {
      title = std::string(unicode::trim_white_space(v.substr(8)));
    } else if (v.starts_with("[file] ")) {
      file = std::string(unicode::trim_white_space(v.substr(7)));
    } else if (v.starts_with("[progress] ")) {
      if (auto shown = scale.feed(v.substr(11)); shown && options.progress) options.progress(*shown);
    }
  }
  // Both ways out of the loop come here, so the process is waited for before its folder is
  // removed.
  process::Exit exit = child->wait();
  std::string err = child->stderr_text();

  // Tested before the exit status, since a killed yt-dlp would otherwise be reported as a failed
  // download. A request made after the output has ended is not looked at.
  if (cancelled) return std::unexpected(CoreError::cancelled());
  if (exit.success()) {
    // Only the name counts: the printed folder may be spelled resolved, or have been renamed.
    const std::string name = file ? fs::path(*file).filename().string() : std::string();
    // A printed name counts only if the work folder really lists it. A missing "[file] " line or a
    // failed listing leads to the error below, even though yt-dlp exited with success.
    auto names = work->names();
    const bool left = !name.empty() && names && std::find(names->begin(), names->end(), name) != names->end();
    if (left) {
      fs::path kept = output_dir / name;
      if (auto published = work->publish(name, output, name); !published)
        return std::unexpected(CoreError::io(published.error()));
      if (options.progress) options.progress(1.0);
      return DownloadedVideo{kept, title};
    }
    return std::unexpected(CoreError::download("the download finished but no video file was produced"));
  }
  // The full-disk flag is set apart from the sentence: the text stays the mapped one, while
  // CoreError::disk_full() can answer true.
  CoreError failed = describe_ytdlp_failure(err, options.browser);
  // yt-dlp says a full disk in Python's words ("[Errno 28] No space left on device").
  failed.no_space = reports_no_space(err);
  return std::unexpected(std::move(failed));
}

std::string ytdlp_error_detail(std::string_view stderr_bytes) {
  std::string_view rest = stderr_bytes;
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->starts_with("ERROR: ")) continue;
    std::string_view detail = it->substr(7);
    // "[youtube] abc123: Private video..." -> "Private video..."
    if (detail.starts_with("[")) {
      if (auto sep = detail.find(": "); sep != std::string_view::npos) detail = detail.substr(sep + 2);
    }
    return std::string(detail);
  }
  return tail_lines(stderr_bytes, 3);
}

// The first match wins, so order matters: "Sign in to confirm your age" also holds "sign in" and
// must meet the age test first, and the broad network phrases come last so that they don't hide a
// more exact reason.
std::string map_ytdlp_error(std::string_view detail) {
  std::string low = ascii_lower(detail);
  if (contains_any(low, {"confirm your age", "age-restricted", "inappropriate for some users"}))
    return "This video is age-restricted. YouTube only shows it to signed-in viewers.";
  if (contains(low, "not a bot"))
    return "YouTube is asking to confirm you're not a bot. Wait a few minutes and try again.";
  if (contains(low, "private video"))
    return "This video is private. If it's yours, download it from YouTube Studio and drop the file here.";
  if (contains_any(low, {"members-only", "join this channel"}))
    return "This video is for channel members only, so it can't be imported.";
  if (contains_any(low, {"premieres in", "live event will begin", "is upcoming"}))
    return "This video hasn't been released yet. Try again once it's live.";
  if (contains_any(low, {"not available in your country", "geo restrict"}))
    return "This video isn't available in your country.";
  if (contains(low, "unsupported url")) return "This link isn't supported. Try a YouTube link or a direct video link.";
  if (contains(low, "sign in")) return "YouTube requires signing in to watch this video.";
  if (contains_any(low, {"unable to download", "timed out", "connection"}))
    return "Couldn't reach the site. Check your internet connection and try again.";
  // yt-dlp's advice about its own options means nothing to the user.
  std::string_view shown = unicode::trim_white_space(detail.substr(0, detail.find(" Use --")));
  // yt-dlp can stop without a word on its standard error.
  if (shown.empty()) return "The download stopped and gave no reason. Try again, or try another link.";
  // For example, "Requested format is not available. Use --list-formats for a list" becomes
  // "Requested format is not available."
  return std::string(shown);
}

CoreError describe_ytdlp_failure(std::string_view stderr_bytes, std::optional<SigninBrowser> browser) {
  // Cookie problems are searched for in the whole standard error, as they need not be in the last
  // "ERROR: " line; sign-in refusals are searched for only in the detail.
  std::string all = ascii_lower(stderr_bytes);
  std::string detail = ytdlp_error_detail(stderr_bytes);
  std::string low = ascii_lower(detail);
  if (!browser) {
    std::string sentence = map_ytdlp_error(detail);
    return needs_signin(low) ? CoreError::message(std::move(sentence)) : CoreError::download(std::move(sentence));
  }
  std::string_view name = browser_display_name(*browser);
  // An older yt-dlp knows fewer browsers and refuses the option outright.
  if (contains(all, "unsupported browser specified for cookies"))
    return CoreError::download(
        fmt::format("This copy of yt-dlp can't read {}'s sign-in. Pick another browser in Settings.", name));
  if (contains(all, "could not find") && contains(all, "cookies database"))
    return CoreError::download(
        fmt::format("No {0} profile was found. Sign in to YouTube in {0}, or pick another browser in Settings.", name));
  if (*browser == SigninBrowser::safari && contains_any(all, {"operation not permitted", "permission denied"}))
    return CoreError::download(
        "Reading Safari's sign-in needs Full Disk Access. Open System Settings > Privacy & Security > Full Disk "
        "Access, turn on Kettlebrim, then try again. Or pick another browser in Settings.");
  if (contains(all, "could not copy") && contains(all, "cookie database"))
    return CoreError::download(
        fmt::format("Quit {} completely and try again. It locks its sign-in data while it's open.", name));
  // "Safe Storage" is the keyring entry of Chromium-based browsers, so Safari and Firefox are left
  // out of the decryption test. A mention of the keychain counts for every browser.
  bool decrypt_applies = *browser != SigninBrowser::safari && *browser != SigninBrowser::firefox;
  if (contains(all, "keychain") || (decrypt_applies && contains(all, "failed to decrypt")))
    return CoreError::download(fmt::format(
        "Couldn't read {0}'s sign-in. Your keyring may ask to unlock \"{0} Safe Storage\". Allow it.", name));
  // Comes after the cookie tests, because a sign-in that couldn't be read can also end in a
  // refusal, and then the reading problem is the one to report.
  if (needs_signin(low))
    return CoreError::download(fmt::format(
        "YouTube still refused this video with your {0} sign-in. Open YouTube in {0} and make sure you're signed in "
        "with an account that can watch it, then try again.",
        name));
  return CoreError::download(map_ytdlp_error(detail));
}

std::optional<bool> ytdlp_lists_option(const fs::path& ytdlp, std::string_view option,
                                       const YtdlpHelpOptions& options) {
  process::Command command;
  command.program = ytdlp;
  command.args = {"--help"};
  process::RunOptions run;
  run.time_limit = options.time_limit;
  run.cancel = options.cancel;
  auto ran = process::run(command, run);
  // No answer is kept apart from "not listed": a copy that ran but failed on --help gives false
  // below.
  if (!ran || ran->timed_out || ran->cancelled) return std::nullopt;
  if (!ran->output.exit.success()) return false;
  const std::string& help = ran->output.out;
  // Goes on past a partial hit: in a search for "--cookies", the one inside
  // "--cookies-from-browser" is followed by '-' and doesn't count, but a later one may.
  for (std::size_t at = help.find(option); at != std::string::npos; at = help.find(option, at + 1)) {
    std::size_t after = at + option.size();
    bool whole = after == help.size() || !(std::isalnum(static_cast<unsigned char>(help[after])) || help[after] == '-');
    bool starts = at == 0 || help[at - 1] == ' ' || help[at - 1] == '\n' || help[at - 1] == ',';
    if (whole && starts) return true;
  }
  return false;
}

}  // namespace kb
