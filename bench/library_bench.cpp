// The library commands over 10,000 projects and 50,000 exports, beside the same queries run by
// the sqlite3 shell on the same file.
//
//   build/library-bench [ROUNDS]
//
// Prints, per command, the median time through the dispatcher, the median of the shell's own
// ".timer" for the same queries, their ratio, the whole shell run (process start included), and
// the shell's time plus one existence check (stat) per listed file with the ratio against that.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/rounds.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"

// POSIX leaves this declaration to the program. It is passed on below so that the shell gets the
// same environment as this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// sqlite3 FILE with `script` on standard input; its standard output.
std::string sqlite_shell(const fs::path& db, const fs::path& script, const fs::path& out) {
  // These actions run in the child only, so this process keeps its own input and output. Standard
  // error is not redirected, which lets sqlite3's messages reach the terminal.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, script.c_str(), O_RDONLY, 0);
  // The same output file serves every case. Without truncation, the tail of a longer earlier
  // output would remain and its timer lines would be counted again.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string path = db.string();
  // `-bail` ends the shell at the first SQL error, so a broken script shows up in the exit status
  // checked below instead of as missing timings.
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), const_cast<char*>("-bail"), path.data(),
                  nullptr};
  pid_t pid = 0;
  // The call returns an error number directly, with 0 for success.
  if (posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start sqlite3\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // The output file is complete only once the child has ended, so the wait must come before
  // reading it.
  waitpid(pid, &status, 0);
  // An exit code exists only if the process ended normally, so that is tested first; a shell
  // killed by a signal counts as failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sqlite3 failed\n");
    std::exit(1);
  }
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using kb::bench::median;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `queries` must not be empty, because `main` takes a remainder by its size. `checked` may be, as
// for `usage_stats`; the check time is then close to zero.
struct Case {
  const char* command;
  const char* args;
  std::vector<std::string> queries;  // what the command runs, for the shell
  std::vector<std::string> checked;  // the files whose existence the answer reports
};

// Counts from 1, as the SQL that fills the tables does: a count of 2 with "clip-" and ".mp4" gives
// clip-1.mp4 and clip-2.mp4.
std::vector<std::string> numbered(const std::string& before, int count, const std::string& after) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(before + std::to_string(i) + after);
  return out;
}

// One stat per file, as a plain check of each listed file would do.
double check_ms(const std::vector<std::string>& paths) {
  auto start = Clock::now();
  for (const auto& p : paths) {
    // The result is ignored: only the time of the call matters, whether or not the file exists.
    struct stat st {};
    ::stat(p.c_str(), &st);
  }
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  fs::path dir = fs::temp_directory_path() / fmt::format("kb-library-bench-{}", getpid());
  fs::create_directories(dir);
  kb::App app;
  app.data_dir_override = dir;
  fs::path db = dir / "library.db";

  auto dispatch = [&](const char* command, const char* args) {
    // `answer` is read as soon as `kb::dispatch` returns, with no waiting, so the commands used
    // here must have called back by then.
    kb::Call call{command, kb::json::Json::parse(args), false};
    kb::Answer answer;
    kb::dispatch(app, call, [&](kb::Answer a) { answer = std::move(a); });
    if (!answer.ok) {
      std::fprintf(stderr, "%s failed: %s\n", command, answer.text.c_str());
      std::exit(1);
    }
    return answer.text.size();
  };
  dispatch("list_projects", "{}");  // creates and migrates the file

  auto script = dir / "script.sql";
  auto out = dir / "out.txt";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before sqlite3 opens it. One transaction holds all 60,000 rows, which saves a commit per row.
  // Project 1 gets 601 s, one clip and an update time of 1700000097; later projects are newer.
  // Exports go back 700 s each, so about 10,368 of the 50,000 fall inside the 84 days (7,257,600
  // s) that `usage_stats` asks for.
  std::ofstream(script)
      << "BEGIN;\n"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
         "INSERT INTO projects SELECT 'project-' || i, 'A project title ' || i, "
         "'/home/user/Videos/source-' || i || '.mp4', CASE WHEN i % 2 THEN 'https://example.test/v/' "
         "|| i END, '" +
             (dir / "projects").string() +
             "/project-' || i, NULL, 600.0 + i, i % 12, "
             "1700000000 + i * 60, 1700000000 + i * 97 FROM n;\n"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
             "INSERT INTO exports (project_id, clip_id, title, path, aspect, style, duration, encoder, "
             "created_at) SELECT 'project-' || (i % 10000), 'clip-' || i, 'A clip title ' || i, "
             "'/home/user/Videos/out/clip-' || i || '.mp4', 'vertical', CASE WHEN i % 3 THEN 'bold' END, "
             "30.5, 'x264', strftime('%s', 'now') - i * 700 FROM n;\n"
             "COMMIT;\n";
  sqlite_shell(db, script, out);

  const std::vector<Case> cases = {
      {"list_projects",
       "{}",
       {"SELECT * FROM projects ORDER BY updated_at DESC LIMIT 24;"},
       numbered("/home/user/Videos/source-", 24, ".mp4")},
      {"list_projects",
       R"({"limit":10000})",
       {"SELECT * FROM projects ORDER BY updated_at DESC LIMIT 10000;"},
       numbered("/home/user/Videos/source-", 10000, ".mp4")},
      {"list_exports",
       "{}",
       {"SELECT * FROM exports ORDER BY created_at DESC, id DESC LIMIT 500;"},
       numbered("/home/user/Videos/out/clip-", 500, ".mp4")},
      {"usage_stats",
       "{}",
       {"SELECT COUNT(*), SUM(duration) FROM projects;", "SELECT SUM(clip_count), 0 FROM projects;",
        "SELECT COUNT(*), SUM(duration) FROM exports;",
        "SELECT COUNT(*), SUM(CASE WHEN cached = 0 THEN cost_usd END) FROM ai_runs;",
        "SELECT COUNT(*), 0 FROM ai_runs WHERE cached = 0 AND cost_usd IS NULL;",
        "SELECT MIN(t) FROM (SELECT MIN(created_at) AS t FROM projects UNION ALL SELECT MIN(created_at) FROM exports);",
        "SELECT created_at FROM exports WHERE created_at >= strftime('%s', 'now') - 86400 * 84;"},
       {}},
  };

  std::printf("library of 10000 projects and 50000 exports, %d rounds, medians\n", rounds);
  std::printf("%-34s %10s %10s %8s %12s %16s %8s\n", "command", "ours ms", "shell ms", "ratio", "shell run ms",
              "shell+checks ms", "ratio");
  // Captures the wall-clock seconds of one statement; the user and system times on the same line
  // are left out.
  const std::regex timer(R"(Run Time: real ([0-9.]+))");
  for (const auto& c : cases) {
    std::vector<double> ours;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      bytes = dispatch(c.command, c.args);
      ours.push_back(ms_since(start));
    }
    // All rounds go into one script and one shell process, so its start is paid once. The timer
    // prints one line per statement.
    std::string text = ".output /dev/null\n.timer on\n";
    for (int r = 0; r < rounds; ++r)
      for (const auto& q : c.queries) text += q + "\n";
    std::ofstream(script) << text;
    // The timer lines go to standard output even with the rows sent to /dev/null.
    auto start = Clock::now();
    std::string printed = sqlite_shell(db, script, out);
    // The process start is spread over the rounds: a run of 400 ms with 20 rounds gives 20 ms.
    double whole = ms_since(start) / rounds;
    std::vector<double> shell;
    double round_sum = 0;
    std::size_t n = 0;
    for (auto it = std::sregex_iterator(printed.begin(), printed.end(), timer); it != std::sregex_iterator(); ++it) {
      round_sum += std::stod((*it)[1]) * 1000;
      if (++n % c.queries.size() == 0) {
        shell.push_back(round_sum);
        round_sum = 0;
      }
    }
    std::vector<double> checks;
    for (int r = 0; r < rounds; ++r) checks.push_back(check_ms(c.checked));
    // With a shell median of 4 ms, checks of 1 ms and ours at 6 ms, the first ratio is 6 / 4 = 1.5
    // and the second 6 / 5 = 1.2.
    double a = median(ours), b = median(shell), bc = b + median(checks);
    // The shell prints its times rounded, so a very short query can read as zero; the ratio is
    // then shown as 0.00 instead of dividing by it.
    std::printf("%-34s %10.3f %10.3f %8.2f %12.3f %16.3f %8.2f   (%zu bytes)%s\n",
                fmt::format("{} {}", c.command, c.args).c_str(), a, b, b > 0 ? a / b : 0.0, whole, bc,
                bc > 0 ? a / bc : 0.0, bytes, a > 50 ? "  (over 50 ms)" : "");
  }
  fs::remove_all(dir);
  return 0;
}
