// Finding the external programs the engine runs and running one to completion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/process/process.hpp"

namespace kb {

// The folders searched for ffmpeg and ffprobe before PATH, in order: KETTLEBRIM_FFMPEG_DIR
// (when set, even empty), the running executable's folder, then the fixed install folders.
std::vector<std::filesystem::path> tool_search_dirs();

// The located tool pair.
struct FfmpegTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
};

// The first `folder/name` that is a regular file (links followed), else the first PATH match
// that is a regular file we may execute; ToolNotFound carrying the name otherwise.
CoreResult<std::filesystem::path> find_tool(std::string_view name, const std::vector<std::filesystem::path>& folders);

// The result of a successful tool run.
struct ToolOutput {
  process::Exit status;
  std::string out;  // standard output, bytes
  std::string err;  // standard error, bytes
};

// The environment changes of every ffmpeg and ffprobe run. FFmpeg's linear-algebra dependency
// starts one spinning worker thread per processor as it loads, though no run of ours uses it:
// with one, the processors stay with the run (a value the user set stays).
std::map<std::string, std::optional<std::string>> media_tool_env();

// True when a tool's standard error says the disk (or the user's share of it) is full. FFmpeg
// exits 0 when only its trailer could not be written, so this counts as a failure by itself.
bool reports_no_space(std::string_view stderr_text);

// Runs the command to completion with both outputs captured (standard input is /dev/null).
// Io when it cannot start; ToolFailed with the last 40 lines of standard error on a non-zero
// exit or a signal, or when standard error reports a full disk (then with `no_space`).
CoreResult<ToolOutput> run_tool(std::string_view tool, const process::Command& command,
                                const process::RunOptions& options = {});

// The failure of an ffmpeg or ffprobe run: ToolFailed with the last `lines` lines of its
// standard error, or, when the tool could not read its input as media at all (a file cut off
// before its index was written, or no video file), the message that says so.
CoreError media_tool_failure(std::string_view tool, std::optional<std::int32_t> code, std::string_view stderr_text,
                             std::size_t lines);

// The last `count` lines of `text` (split at LF, a CR before it dropped), joined with LF.
std::string tail_lines(std::string_view text, std::size_t count);

// The path made absolute against the current folder, so a tool never reads a name such as
// "-x.mp4" as an option or "concat:a.mp4" as a protocol.
std::filesystem::path tool_path_argument(const std::filesystem::path& path);

}  // namespace kb
