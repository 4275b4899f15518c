#include "desktop/crash/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/util/files.hpp"
#include "core/util/json.hpp"
#include "core/util/text.hpp"
#include "desktop/crash/scrub.hpp"
#include "desktop/foundation/data_dir.hpp"

#ifndef KB_APP_VERSION
#error "KB_APP_VERSION comes from the build"
#endif

namespace kb::crash {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchitecture = "aarch64";
#elif defined(__i386__)
constexpr const char* kArchitecture = "x86";
#else
constexpr const char* kArchitecture = "unknown";
#endif

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A value of os-release: shell-style, possibly quoted with backslash escapes.
std::string unquote(std::string_view v) {
  v = trim_ascii(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_ascii(line.substr(0, eq)) == key) found = unquote(line.substr(eq + 1));
  }
  return found;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string normalise_os_version(std::string_view version) {
  std::string_view v = trim_ascii(version);
  if (v.empty()) return "Unknown";
  std::vector<std::uint64_t> parts;
  std::string_view rest = v;
  bool numeric = true;
  for (;;) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
      numeric = false;
      break;
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (!numeric || parts.size() > 3) return std::string(v);
  parts.resize(3, 0);
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

std::string os_description_from(std::optional<std::string_view> os_release) {
  std::string name = "Linux";
  std::string version;
  if (os_release) {
    if (auto n = os_release_value(*os_release, "NAME"); n && !n->empty()) name = *n;
    if (auto v = os_release_value(*os_release, "VERSION_ID")) version = *v;
  }
  return fmt::format("{} {} {}", name, normalise_os_version(version), kArchitecture);
}

std::string os_description() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = files::read_all(path, files::kSettingsLimit)) return os_description_from(text::lossy_utf8(*text));
  }
  return os_description_from(std::nullopt);
}

CrashReport build_crash_report(std::string_view kind, std::string_view message, std::string_view detail) {
  CrashReport r;
  r.kind = std::string(kind);
  r.message = std::string(text::cut_chars(scrub_report_text(message), kMessageLimit));
  r.detail = std::string(text::cut_chars(scrub_report_text(detail), kDetailLimit));
  r.app_version = KB_APP_VERSION;
  r.os = os_description();
  return r;
}

std::string report_json(const CrashReport& r) {
  CrashReport valid = r;
  for (auto* field : {&valid.kind, &valid.message, &valid.detail, &valid.app_version, &valid.os}) {
    *field = text::lossy_utf8(*field);
  }
  return json::dump_compact(json::write(valid)).value_or("{}");
}

std::optional<fs::path> write_crash_report(const fs::path& folder, const CrashReport& report) {
  try {
    // The report folder lives in the data folder, which may not exist yet; below it nothing is
    // followed: a link at "crashes" refuses the report rather than write where it leads.
    if (!make_data_dir(folder.parent_path())) return std::nullopt;
    auto parent = files::Folder::open(folder.parent_path());
    if (!parent) return std::nullopt;
    auto crashes = parent->sub(folder.filename().string(), /*create=*/true, 0700);
    if (!crashes) return std::nullopt;
    auto entries = crashes->names();
    if (!entries || entries->size() >= kFolderLimit) return std::nullopt;
    static std::atomic<unsigned> counter{0};
    std::uint64_t ms = now_ms();
    long pid = static_cast<long>(::getpid());
    // The temporary name does not end in ".json", so an upload pass never reads a half-written
    // report.
    const std::string temporary = fmt::format("{}-{}-{}.tmp", ms, pid, counter.fetch_add(1));
    // Reports may quote paths and messages: readable by their user only.
    if (!crashes->write_new(temporary, report_json(report), 0600)) return std::nullopt;
    const int fd = crashes->fd();
    // Publish without replacing a report of the same millisecond: move on to the next one.
    for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
      const std::string target = fmt::format("{}-{}.json", ms, pid);
      if (::linkat(fd, temporary.c_str(), fd, target.c_str(), 0) == 0) {
        (void)crashes->remove(temporary);
        return folder / target;
      }
      if (errno == EEXIST) continue;
      // A file system without hard links: a rename that refuses to replace does the same.
      if (::renameat2(fd, temporary.c_str(), fd, target.c_str(), RENAME_NOREPLACE) == 0) return folder / target;
      if (errno != EEXIST) break;
    }
    (void)crashes->remove(temporary);
  } catch (...) {
    // A report is never worth a second failure.
  }
  return std::nullopt;
}

}  // namespace kb::crash
