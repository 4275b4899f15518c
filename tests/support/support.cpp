/*
 * Gives tests temporary folders, whole-file reading and writing, and a way to run child processes.
 * run() builds the child's environment, connects three pipes, sends the input, gathers both output
 * streams until they close and then reaps the child. kb_call() is a layer over it that supplies
 * environment defaults.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kb::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto p = fs::temp_directory_path() / ("kb-test-" + std::to_string(rd()));
    std::error_code ec;
    // False also when the folder already exists, so a name that is taken leads to another draw
    // instead of a shared folder.
    if (fs::create_directory(p, ec)) {
      path_ = fs::canonical(p);
      return;
    }
  }
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Run run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        const std::string& input) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  // These point into the strings' own buffers, so both string vectors must be complete before the
  // pointers are taken and must outlive the spawn.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int out[2], err[2], in[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on 0, 1 and
  // 2 lack the flag and survive.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // Closing gives the child end of input, even when there was nothing to send.
  close(in[1]);
  Run r;
  // Both streams are watched together, so a child that fills one pipe is not stuck while the
  // parent waits on the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[k].fd);
        // poll skips negative descriptors, so a finished stream stays quiet while the other
        // drains.
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // A wait interrupted by a signal is tried again.
  while (waitpid(pid, &status, 0) < 0) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << content;
}

Run kb_call(const fs::path& home, const std::vector<std::string>& args,
            std::map<std::string, std::optional<std::string>> env) {
  std::vector<std::string> argv{KB_CALL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // try_emplace leaves an existing key alone, so the caller's own entries win over these defaults.
  env.try_emplace("HOME", home.string());
  env.try_emplace("XDG_DATA_HOME", std::nullopt);
  env.try_emplace("NO_COLOR", "1");
  return run(argv, env);
}

fs::path data_dir_for_home(const fs::path& home) { return home / ".local/share/com.quillfenworks.kettlebrim"; }

}  // namespace kb::test
