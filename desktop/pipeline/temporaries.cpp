/*
 * Finds leftovers by their names and removes them from a project folder and two folders inside it.
 * A name must first match a temporary pattern; if it also carries a process id, that process must
 * be gone. Names without an id have no such guard, so the caller has to make sure that no other
 * job of the project is at work.
 */
#include "desktop/pipeline/temporaries.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "core/util/log.hpp"
#include "core/util/text.hpp"

namespace kb {

namespace {

constexpr std::string_view kHiddenSuffixes[] = {".partial.mp4", ".vf.txt", ".tmp", ".tmp.jpg", ".tmp.wav"};

// The process id in "<…>.<pid>-<n><suffix>", when the name has that shape.
std::optional<pid_t> owner_of(std::string_view name) {
  // For ".clip.4242-7.partial.mp4" the stem is ".clip.4242-7"; the last dash and the dot before it
  // enclose "4242".
  for (std::string_view suffix : kHiddenSuffixes) {
    if (!name.ends_with(suffix)) continue;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    auto dash = stem.rfind('-');
    auto dot = stem.rfind('.', dash);
    if (dash == std::string_view::npos || dot == std::string_view::npos || dash + 1 >= stem.size()) return std::nullopt;
    std::string_view digits = stem.substr(dot + 1, dash - dot - 1);
    long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The digits must fill the whole stretch and be positive, because kill treats 0 and negative
    // ids as groups of processes.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

// Signal 0 delivers nothing and only asks whether the process exists; EPERM means that it does but
// belongs to another user.
bool still_running(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (name == "audio.tmp.wav" || name == "preview.partial.mp4") return true;
  if (name.size() > 4 && name.ends_with(".tmp")) return true;
  // The leading dot is required here, so a visible "clip.partial.mp4" is not taken for a
  // temporary.
  return name.starts_with('.') && (name.ends_with(".partial.mp4") || name.ends_with(".vf.txt") ||
                                   name.ends_with(".tmp.jpg") || name.ends_with(".tmp.wav"));
}

namespace {

void remove_in(const files::Folder& folder) {
  auto names = folder.names();
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_temporary_name(name)) continue;
    // Only files (or links) go: a folder of that name is not ours.
    auto seen = folder.stat(name);
    if (!seen || S_ISDIR(seen->st_mode)) continue;
    // A new process that was given a dead owner's id also keeps the file, which then waits for a
    // later clean-up.
    if (auto owner = owner_of(name); owner && still_running(*owner)) continue;
    if (folder.remove(name)) log::app()->info("removed stale temporary path={}", text::path_text(folder.path_of(name)));
  }
}

}  // namespace

void remove_stale_temporaries(const files::Folder& project) {
  remove_in(project);
  // A link (or a file) in a folder's place is refused by sub, never walked.
  for (std::string_view name : {"exports", "reframe"}) {
    if (auto folder = project.sub(name)) remove_in(*folder);
  }
}

}  // namespace kb
