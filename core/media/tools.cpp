/*
 * Locates external programs and turns a finished run into either its captured output or an error
 * fit to show. The search tries the caller's folders first and then candidates built from PATH,
 * whose entries are expanded here by hand for "~" and relative folders. A run passes through one
 * function that judges the exit status together with the standard error text, then picks between a
 * plain message for unreadable media and the tail of the tool's own output.
 */
#include "core/media/tools.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/util/text.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links; any failure rules the candidate out
}

// HOME wins whenever it is set, even to an empty value; the user database is asked only without
// it. The strings of `pw` point into `buf`, so the path is copied out before the buffer goes.
// sysconf may return -1 for no fixed limit, hence the fallback size.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// The components of a path written with "/", without empty and "." pieces.
std::vector<std::string> components(std::string_view text) {
  // "/usr//lib/." gives "usr" and "lib". The leading slash leaves no trace, so callers test for an
  // absolute path themselves; ".." is kept as a piece.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    auto slash = text.find('/', i);
    if (slash == std::string_view::npos) slash = text.size();
    auto piece = text.substr(i, slash - i);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    i = slash + 1;
  }
  return out;
}

// Appending an absolute part would replace `base`, which cannot happen with pieces from
// components(), as they hold no slash. `from` skips leading pieces, such as a "~" already replaced
// by the home folder.
fs::path joined(fs::path base, const std::vector<std::string>& parts, std::size_t from = 0) {
  for (std::size_t k = from; k < parts.size(); ++k) base /= parts[k];
  return base;
}

std::vector<fs::path> path_candidates(std::string_view name) {
  std::error_code ec;
  std::optional<fs::path> cwd;
  if (auto c = fs::current_path(ec); !ec) cwd = c;

  if (!name.empty() && name[0] == '/') return {fs::path(name)};
  // "bin/ffmpeg" is looked up under the current folder alone, while "./ffmpeg" has a single piece
  // and goes on to the PATH search.
  if (cwd && name.find('/') != std::string_view::npos && components(name).size() > 1) {
    return {joined(*cwd, components(name))};
  }
  const char* path_env = std::getenv("PATH");
  if (!path_env) return {};

  std::vector<fs::path> out;
  std::string_view all(path_env);
  std::size_t i = 0;
  for (;;) {
    auto colon = all.find(':', i);
    // An empty entry, as in the middle of "/usr/bin::/bin", has no pieces and so becomes the
    // current folder below.
    std::string_view entry = all.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
    auto parts = components(entry);
    bool absolute = !entry.empty() && entry[0] == '/';
    // Only a whole first piece "~" counts, so "~user/bin" is treated as a relative folder. The
    // last test rules out "./~/bin", whose pieces also begin with "~".
    bool tilde = !absolute && !parts.empty() && parts[0] == "~" && entry.substr(0, 1) == "~";
    fs::path dir(entry);
    bool expanded = false;
    if (tilde) {
      if (auto home = home_folder()) {
        dir = joined(*home, parts, 1);
        expanded = true;
        absolute = dir.native().starts_with('/');
      }
    }
    // A home folder that is itself relative is resolved against the current folder too. A "~"
    // entry with no home folder found stays as written.
    if (cwd && !absolute && !(tilde && !expanded)) {
      dir = expanded ? joined(*cwd, components(dir.native())) : joined(*cwd, parts);
    }
    out.push_back(dir / std::string(name));
    if (colon == std::string_view::npos) break;
    i = colon + 1;
  }
  return out;
}

}  // namespace

std::vector<fs::path> tool_search_dirs() {
  std::vector<fs::path> dirs;
  if (const char* dir = std::getenv("KETTLEBRIM_FFMPEG_DIR")) dirs.emplace_back(dir);
  std::error_code ec;
  // This link exists on Linux; where it cannot be read, the executable's folder is simply left
  // out.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) dirs.push_back(exe.parent_path());
  for (const char* fixed :
       {"/opt/homebrew/opt/ffmpeg-full/bin", "/usr/local/opt/ffmpeg-full/bin", "/opt/homebrew/bin", "/usr/local/bin"}) {
    dirs.emplace_back(fixed);
  }
  return dirs;
}

CoreResult<fs::path> find_tool(std::string_view name, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    // An empty folder yields the bare name, which is then looked up in the current folder.
    auto candidate = folder / std::string(name);
    if (regular_file(candidate)) return candidate;
  }
  for (const auto& candidate : path_candidates(name)) {
    if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::unexpected(CoreError::tool_not_found(std::string(name)));
}

std::map<std::string, std::optional<std::string>> media_tool_env() {
  if (std::getenv("OPENBLAS_NUM_THREADS")) return {};
  return {{"OPENBLAS_NUM_THREADS", "1"}};
}

bool reports_no_space(std::string_view stderr_text) {
  return stderr_text.find("No space left on device") != std::string_view::npos ||
         stderr_text.find("Disk quota exceeded") != std::string_view::npos;
}

CoreResult<ToolOutput> run_tool(std::string_view tool, const process::Command& command,
                                const process::RunOptions& options) {
  auto ran = process::run(command, options);
  if (!ran) return std::unexpected(ran.error());
  auto& output = ran->output;
  const bool no_space = reports_no_space(output.err);
  if (!output.exit.success() || no_space) {
    // The flag is set after either kind of error is built, so a full disk is reported even when
    // the text was replaced by the plain message. The bytes are made valid UTF-8 first because
    // tools may echo file names in any encoding.
    CoreError failed =
        tool == "ffmpeg" || tool == "ffprobe"
            ? media_tool_failure(tool, output.exit.code, text::lossy_utf8(output.err), 40)
            : CoreError::tool_failed(std::string(tool), output.exit.code, tail_lines(text::lossy_utf8(output.err), 40));
    failed.no_space = no_space;
    return std::unexpected(std::move(failed));
  }
  return ToolOutput{output.exit, std::move(output.out), std::move(output.err)};
}

CoreError media_tool_failure(std::string_view tool, std::optional<std::int32_t> code, std::string_view stderr_text,
                             std::size_t lines) {
  // What FFmpeg says when it cannot open its input: an MP4 without its index, or any file it
  // finds no media in ("<input>: Invalid data ..."; a frame that fails to decode is said otherwise).
  for (std::size_t at = 0; at < stderr_text.size();) {
    const std::size_t end = std::min(stderr_text.find('\n', at), stderr_text.size());
    std::string_view line = stderr_text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("moov atom not found") != std::string_view::npos ||
        (line.ends_with(": Invalid data found when processing input") && !line.starts_with("Error "))) {
      return CoreError::message("The video file is damaged or incomplete and can't be read.");
    }
    at = end + 1;
  }
  return CoreError::tool_failed(std::string(tool), code, tail_lines(stderr_text, lines));
}

// "a\r\nb\nc\n" with a count of 2 gives "b\nc": a final LF adds no empty line. A CR on a last line
// without LF is kept.
std::string tail_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lf = text.find('\n', i);
    std::string_view line = text.substr(i, lf == std::string_view::npos ? std::string_view::npos : lf - i);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    i = lf + 1;
  }
  // The comparison comes first because the unsigned subtraction would wrap when there are fewer
  // lines than asked for.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t k = first; k < lines.size(); ++k) {
    if (k > first) out.push_back('\n');
    out.append(lines[k]);
  }
  return out;
}

fs::path tool_path_argument(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  // When the current folder cannot be determined, the path is passed on unchanged.
  return ec ? path : abs;
}

}  // namespace kb
