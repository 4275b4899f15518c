// A loopback stand-in for the release site the link tools come from, and zips made for it.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util/sha256.hpp"
#include "desktop/tools/tool_installer.hpp"
#include "support/fake_http.hpp"
#include "support/support.hpp"

namespace kb::test {

inline std::string sha256_hex(const std::string& bytes) { return hex_prefix(sha256(bytes)); }

// A zip made with Python's zipfile: entries of (name, content); a content starting with "->"
// makes a symbolic link to the rest.
inline std::string make_zip(const std::filesystem::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
  // The file name is fixed, so two calls must not share `dir` at the same time. It is removed
  // again once its bytes are read.
  std::filesystem::path zip = dir / "made.zip";
  // The arguments after the zip path alternate between name and content, so `args[::2]` takes the
  // names and `args[1::2]` the contents. The upper 16 bits of `external_attr` hold the Unix mode:
  // 0o100755 is an executable regular file and 0o120777 a symbolic link, whose content is its
  // target.
  std::string script =
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\nargs = sys.argv[2:]\n"
      "for name, content in zip(args[::2], args[1::2]):\n"
      "    info = zipfile.ZipInfo(name)\n"
      "    if content.startswith('->'):\n"
      "        info.external_attr = (0o120777 << 16)\n        content = content[2:]\n"
      "    else:\n        info.external_attr = (0o100755 << 16)\n"
      "    z.writestr(info, content)\nz.close()\n";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script, zip.string()};
  for (const auto& [name, content] : entries) {
    argv.push_back(name);
    argv.push_back(content);
  }
  auto ran = run(argv);
  // Throwing stops the test here, before it could go on with an empty or broken archive.
  if (ran.status != 0) throw std::runtime_error("zipfile failed: " + ran.err);
  std::string bytes = read_file(zip);
  std::filesystem::remove(zip);
  return bytes;
}

// One handler answers all GET requests from the maps below. It runs on server threads while the
// test publishes and counts, so the handler and the methods that touch the maps or the log take
// `mutex`.
struct ReleaseSite {
  FakeServer server;
  std::mutex mutex;
  std::map<std::string, std::string> files;   // path -> body
  std::map<std::string, std::string> latest;  // repository -> tag
  std::vector<std::string> requests;
  // Paths served slowly (one small piece every 50 ms) to leave time for a cancel.
  std::vector<std::string> throttled;

  std::string ytdlp_tag = "2025.06.30";
  std::string deno_tag = "v2.4.0";

  ReleaseSite() {
    server.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(mutex);
      // Logged before any lookup, so redirects and 404 answers count too. A client that follows
      // the latest link adds two entries.
      requests.push_back(req.path);
      for (const auto& [repo, tag] : latest) {
        if (req.path == "/" + repo + "/releases/latest") {
          // The tag can be read from the address redirected to: /denoland/deno/releases/latest
          // leads to /denoland/deno/releases/tag/v2.4.0.
          res.set_redirect("/" + repo + "/releases/tag/" + tag, 302);
          return;
        }
        if (req.path == "/" + repo + "/releases/tag/" + tag) {
          res.set_content("<html>release</html>", "text/html");
          return;
        }
      }
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      // Copied because the slow provider goes on sending after the handler has returned and
      // released the lock.
      std::string body = it->second;
      if (std::find(throttled.begin(), throttled.end(), req.path) != throttled.end()) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   return sink.write(body.data() + offset, std::min<size_t>(64, body.size() - offset));
                                 });
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
    server.start();
  }

  // The path follows the current tag. To offer another release, set the tag first and then
  // publish; files under the earlier tag stay available.
  std::string ytdlp_base() const { return "/yt-dlp/yt-dlp/releases/download/" + ytdlp_tag; }
  std::string deno_base() const { return "/denoland/deno/releases/download/" + deno_tag; }

  // yt-dlp as `program` with an upper-case checksum on a "*" line among others.
  void publish_ytdlp(const std::string& program, const std::string& asset = std::string(ytdlp_tool_spec().asset)) {
    std::lock_guard guard(mutex);
    latest["yt-dlp/yt-dlp"] = ytdlp_tag;
    std::string sum = sha256_hex(program);
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    files[ytdlp_base() + "/" + asset] = program;
    // The list mixes forms on purpose: a line for another file with two spaces and a CRLF ending,
    // then the wanted one with " *" and a plain newline. A reader has to match by file name and
    // ignore letter case in the sum.
    files[ytdlp_base() + "/SHA2-256SUMS"] = sha256_hex("other") + "  yt-dlp.exe\r\n" + sum + " *" + asset + "\n";
  }
  // Unlike yt-dlp, this archive has a checksum file of its own, named after the asset, with the
  // sum in the case sha256_hex gives.
  void publish_deno(const std::string& zip, const std::string& asset = std::string(deno_tool_spec().asset)) {
    std::lock_guard guard(mutex);
    latest["denoland/deno"] = deno_tag;
    files[deno_base() + "/" + asset] = zip;
    files[deno_base() + "/" + asset + ".sha256sum"] = sha256_hex(zip) + "  " + asset + "\n";
  }
  // Counts requests whose path is exactly `path`; a path never asked for gives 0.
  std::size_t count(const std::string& path) {
    std::lock_guard guard(mutex);
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), path));
  }
  std::size_t total() {
    std::lock_guard guard(mutex);
    return requests.size();
  }
};

}  // namespace kb::test
