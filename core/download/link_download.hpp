// Downloading one video from a web link with yt-dlp, and turning its failures into sentences a
// user can act on.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/download/signin_browser.hpp"
#include "core/error.hpp"
#include "core/util/files.hpp"
#include "core/util/progress.hpp"

namespace kb {

struct DownloadTools {
  std::filesystem::path ytdlp;
  std::optional<std::filesystem::path> ffmpeg;  // its folder goes to "--ffmpeg-location"
  std::optional<std::filesystem::path> deno;    // the script runtime ("--js-runtimes")
};

struct DownloadedVideo {
  std::filesystem::path path;  // in the output folder, named as yt-dlp's last "[file] " line
  std::string title;           // empty when yt-dlp printed none
};

// After trimming: longer than 10 bytes, "https://" or "http://" first, no white space inside.
bool is_http_url(std::string_view text);

// The yt-dlp arguments of one download, in order (the link trimmed, last).
std::vector<std::string> ytdlp_arguments(const DownloadTools& tools, std::string_view link,
                                         std::optional<SigninBrowser> browser);

struct LinkDownloadOptions {
  std::optional<SigninBrowser> browser;  // whose sign-in yt-dlp borrows; none: no sign-in
  Progress progress;                     // one fraction that never goes back, on the calling thread
  // Read, never written: a stop request kills yt-dlp (with its children) and answers Cancelled.
  std::stop_token cancel;
};

// Runs yt-dlp to completion in a new folder inside `output_dir` (created when missing; see
// files::ToolOutputFolder) and moves the file it names into `output_dir` once it is a file of
// ours.
CoreResult<DownloadedVideo> download_link(const DownloadTools& tools, std::string_view link,
                                          const std::filesystem::path& output_dir, const LinkDownloadOptions& options);

// The same in the held folder `output`: the work folder is made through its descriptor and the
// file moved into it by name, whatever is renamed over its path meanwhile.
CoreResult<DownloadedVideo> download_link(const DownloadTools& tools, std::string_view link,
                                          const files::Folder& output, const LinkDownloadOptions& options);

// Removes every work folder in `output` (".<pid>.download-XXXXXX", and the ".<pid>-<n>.download"
// of earlier versions) whose process is gone: what a killed import left. Quietly.
void remove_abandoned_downloads(const files::Folder& output);

// The Download or Message error for a failed run's standard error.
CoreError describe_ytdlp_failure(std::string_view stderr_bytes, std::optional<SigninBrowser> browser);

// The last "ERROR: " line's text without the extractor name and video id; else the last 3 lines.
std::string ytdlp_error_detail(std::string_view stderr_bytes);

// The user sentence for yt-dlp's error detail.
std::string map_ytdlp_error(std::string_view detail);

struct YtdlpHelpOptions {
  std::optional<std::chrono::milliseconds> time_limit;  // none: it may take as long as it takes
  std::stop_token cancel;
};

// Whether `yt-dlp --help` lists `option` (older copies exit 2 on options they do not know).
// None when it cannot be run, passes the time limit or is cancelled.
std::optional<bool> ytdlp_lists_option(const std::filesystem::path& ytdlp, std::string_view option,
                                       const YtdlpHelpOptions& options);

}  // namespace kb
