// What link imports share for the whole run: one tools step at a time, one update of the
// download index at a time, and what each yt-dlp file was found to accept.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace kb {

struct LinkImportState {
  // Held by the tools step (yt-dlp and Deno fetched into "tools"); waited for with a timeout so
  // a cancel still gets through.
  std::timed_mutex tools_mutex;
  std::mutex download_index_mutex;
  // Whether each yt-dlp file (by path, size and modification time) accepts "--js-runtimes".
  std::mutex ytdlp_probe_mutex;
  std::map<std::string, bool> ytdlp_js_runtimes;
};

}  // namespace kb
