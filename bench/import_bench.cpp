// Importing a link: `import_url` with its tools installed and fresh, side by side with the bare
// yt-dlp command with the same arguments on the same loopback file, fresh folders each round, in
// one run (the one-off option check of yt-dlp happens in the warm-up), taking turns at going
// first. Target: the median of the rounds' ratios <= 1.05.
//
//   build/import-bench [rounds=7] [seconds=20]
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/rounds.hpp"
#include "core/download/link_download.hpp"
#include "core/media/tools.hpp"
#include "core/net/http.hpp"
#include "core/process/process.hpp"
#include "core/util/clock.hpp"
#include "core/util/files.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/tools/tool_installer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `cwd` is what gives each bare run a folder of its own to download into; the argument list stays
// the same in all rounds.
bool run(const fs::path& program, std::vector<std::string> args, const fs::path& cwd) {
  kb::process::Command command{program, std::move(args), cwd, {}};
  auto ran = kb::process::run(command);
  if (!ran || !ran->output.exit.success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(),
                 ran ? ran->output.err.c_str() : ran.error().display().c_str());
    return false;
  }
  return true;
}

bool write_script(const fs::path& path, const std::string& body) {
  // The body comes without its first line, which is added here. The permissions are set after the
  // write and replace whatever the new file had, giving 0755, so the script can be started as a
  // program.
  if (!kb::files::write_atomic(path, "#!/bin/sh\n" + body)) return false;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  return true;
}

// Turns the callback into a blocking call. The callback holds `answered` by reference, so this
// frame must live until the answer arrives, which waiting on the future ensures. It works the same
// whether the callback runs on this thread or another.
kb::Answer call(kb::App& app, const std::string& command, kb::json::Json args) {
  std::promise<kb::Answer> answered;
  auto future = answered.get_future();
  kb::dispatch(app, kb::Call{command, std::move(args)}, [&](kb::Answer a) { answered.set_value(std::move(a)); });
  return future.get();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const double length = argc > 2 ? std::atof(argv[2]) : 20.0;
  const fs::path ytdlp = "/usr/bin/yt-dlp";
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  kb::net::global_init();
  const fs::path dir = fs::temp_directory_path() / fmt::format("kb-bench-import-{}", ::getpid());
  fs::create_directories(dir / "site");
  if (!run(ffmpeg, {"-hide_banner", "-v",
                    "error",        "-y",
                    "-f",           "lavfi",
                    "-i",           fmt::format("testsrc2=s=1280x720:r=30:d={}", length),
                    "-f",           "lavfi",
                    "-i",           fmt::format("sine=frequency=330:duration={}", length),
                    "-c:v",         "libx264",
                    "-preset",      "ultrafast",
                    "-pix_fmt",     "yuv420p",
                    "-c:a",         "aac",
                    "-shortest",    (dir / "site" / "talk.mp4").string()},
           dir)) {
    return 1;
  }
  std::printf("source: %.1f MB\n", static_cast<double>(fs::file_size(dir / "site" / "talk.mp4")) / 1e6);

  httplib::Server server;
  server.set_mount_point("/", (dir / "site").string());
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string link = fmt::format("http://127.0.0.1:{}/talk.mp4", port);

  // Installed and fresh: the tools step makes no request.
  const fs::path data = dir / "data";
  const fs::path tools = data / "tools";
  fs::create_directories(tools);
  if (!write_script(tools / "yt-dlp", "exec /usr/bin/yt-dlp \"$@\"\n") || !write_script(tools / "deno", "exit 0\n"))
    return 1;
  auto now = static_cast<std::int64_t>(kb::unix_now());
  if (!kb::write_tool_state(tools / "tools.json", {kb::Installed{"bench", now}, kb::Installed{"bench", now}})) return 1;

  kb::App app;
  app.data_dir_override = data;
  kb::json::Json args{{"job", "bench"}, {"url", link}};
  // What import_url hands yt-dlp here: Debian's copy takes no script runtime.
  auto bare_args = kb::ytdlp_arguments({ytdlp, ffmpeg, std::nullopt}, link, std::nullopt);

  auto import_once = [&]() -> double {
    std::error_code ec;
    // A file left from the last round could let yt-dlp skip the download, and the round would
    // measure nothing. Removing it before the clock starts keeps the deletion out of the time; a
    // folder that is not there yet is no error.
    fs::remove_all(data / "downloads", ec);
    kb::bench::settle();
    auto start = Clock::now();
    auto answer = call(app, "import_url", args);
    // Taken as soon as the answer is in, so a round covers the whole command from dispatch to
    // answer.
    double took = seconds_since(start);
    if (!answer.ok) {
      std::fprintf(stderr, "import_url failed: %s\n", answer.text.c_str());
      std::exit(1);
    }
    return took;
  };
  int bare_round = 0;
  auto bare_once = [&]() -> double {
    // The number grows with each call, so no run finds an earlier download in its folder. The
    // warm-up takes bare-0, and round 1 writes to bare-1.
    fs::path out = dir / fmt::format("bare-{}", bare_round++);
    fs::create_directories(out);
    kb::bench::settle();
    auto start = Clock::now();
    if (!run(ytdlp, bare_args, out)) std::exit(1);
    return seconds_since(start);
  };

  // Both times are dropped. Each side gets one warm-up, so neither enters the first measured round
  // colder than the other.
  import_once();
  bare_once();
  std::vector<double> imports, bares;
  for (int i = 0; i < rounds; ++i) {
    // Taking turns at going first, so a change of load hits both alike.
    if (i % 2 == 0) {
      // Each branch adds one entry to both vectors, so `imports[i]` and `bares[i]` belong to the
      // same round, as the printing and the pairing below need.
      imports.push_back(import_once());
      bares.push_back(bare_once());
    } else {
      bares.push_back(bare_once());
      imports.push_back(import_once());
    }
  }
  for (int i = 0; i < rounds; ++i)
    std::printf("round %d: import_url %.3f s, bare %.3f s\n", i + 1, imports[i], bares[i]);
  const kb::bench::Paired paired{imports, bares};
  // This is not the ratio of the two medians printed below. With imports of 1, 2 and 4 s against
  // bares of 2, 1 and 3 s, the rounds' ratios are 0.5, 2 and 1.33, with median 1.33, while both
  // medians are 2 s and would give 1.
  const double ratio = paired.median_ratio();
  std::printf("import_url        median %.3f s, fastest %.3f s\n", kb::bench::median(imports),
              kb::bench::fastest(imports));
  std::printf("bare yt-dlp       median %.3f s, fastest %.3f s\n", kb::bench::median(bares), kb::bench::fastest(bares));
  std::printf("ratio import_url / bare: median %.3f, fastest %.3f (target <= 1.05) %s\n", ratio, paired.fastest_ratio(),
              ratio <= 1.05 ? "ok" : "OVER");
  // The app's runtime goes down while the server it downloads from is still up. The server must
  // then be stopped before the join, since its thread returns only after that.
  app.runtime.shutdown();
  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
