#include "desktop/tools/tool_installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/media/tools.hpp"
#include "core/net/http.hpp"
#include "core/util/clock.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/sha256.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"
#include "desktop/data_dir.hpp"
#include "desktop/pipeline/progress.hpp"

#ifndef KB_RELEASE_SITE_ORIGIN
#error "KB_RELEASE_SITE_ORIGIN is set by desktop/tools/deps.cmake"
#endif

namespace kb {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCancelledText = "render cancelled";

#if defined(__aarch64__)
constexpr std::string_view kYtdlpAsset = "yt-dlp_linux_aarch64";
constexpr std::string_view kDenoAsset = "deno-aarch64-unknown-linux-gnu.zip";
#else
constexpr std::string_view kYtdlpAsset = "yt-dlp_linux";
constexpr std::string_view kDenoAsset = "deno-x86_64-unknown-linux-gnu.zip";
#endif

bool cancelled(const std::stop_token* cancel) { return cancel && cancel->stop_requested(); }

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(unix_now()); }

std::shared_ptr<net::HttpClient> tool_client() {
  net::ClientOptions options;
  options.connect_timeout = 15s;
  options.timeout = 600s;
  options.user_agent = fmt::format("Kettlebrim/{}", KB_APP_VERSION);
  // The release site hands the files out from another host; never over plain http.
  options.redirects = net::RedirectPolicy::cross_host_https_only;
  return net::make_client(options);
}

std::optional<std::uint64_t> content_length(const net::HttpResponse& head) {
  const std::string* value = head.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

std::optional<std::string> failed_status(long status) {
  if (status >= 400 && status <= 599) return fmt::format("HTTP {}", net::status_text(status));
  return std::nullopt;
}

// A new file in the tools folder, which must be a real folder of the data folder.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  const fs::path tools_dir = path.parent_path();
  auto opened = files::create_file(tools_dir.parent_path(), path, 0644);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(text::os_error(e));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(text::os_error(errno));
  return {};
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(text::os_error(errno));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The text after the last "/tag/", up to the next "/".
std::optional<std::string> tag_of(std::string_view address) {
  auto at = address.rfind("/tag/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(at + 5);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

bool is_sha256_hex(std::string_view word) {
  return word.size() == 64 && std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::optional<std::string> expected_checksum(std::string_view listing, const ToolSpec& tool) {
  std::string_view rest = listing;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto words = unicode::split_white_space(line);
    bool names_asset = !tool.checksum_list || std::any_of(words.begin(), words.end(), [&](std::string_view w) {
      while (w.starts_with('*')) w.remove_prefix(1);
      return w == tool.asset;
    });
    if (names_asset && !words.empty() && is_sha256_hex(words.front())) {
      std::string sum(words.front());
      std::transform(sum.begin(), sum.end(), sum.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return sum;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

// The tag the site's "latest" address redirects to.
std::expected<std::string, std::string> latest_tag(const std::string& site, const ToolSpec& tool,
                                                   const std::stop_token* cancel) {
  std::string url = fmt::format("{}/{}/releases/latest", site, tool.repository);
  // The page itself is not wanted, only where the redirects end; its bytes are dropped as they come.
  auto sent = net::http_request(tool_client(), "GET", url)
                  .on_data([&](std::string_view) { return !cancelled(cancel); })
                  .on_progress([&](std::uint64_t, std::uint64_t) { return !cancelled(cancel); })
                  .send();
  if (!sent) return std::unexpected(sent.error().message);
  auto tag = tag_of(sent->url);
  if (!tag) return std::unexpected(fmt::format("couldn't read the latest {} version", tool.repository));
  return *tag;
}

// Steps that may fail after the lookup: each answers the program's path or a failure text.
std::expected<FetchedTool, std::string> install_release(const fs::path& tools_dir, const ToolSpec& tool,
                                                        const FractionSink& progress,
                                                        const std::optional<Installed>& record,
                                                        const std::string& site, const std::stop_token* cancel) {
  fs::path target = tools_dir / tool.program;
  auto tag = latest_tag(site, tool, cancel);
  if (!tag) return std::unexpected(tag.error());
  if (record && is_regular(target) && record->version == *tag) return FetchedTool{target, Installed{*tag, now_seconds()}};

  std::string base = fmt::format("{}/{}/releases/download/{}", site, tool.repository, *tag);
  std::string sums_url = tool.checksum_list ? fmt::format("{}/{}", base, *tool.checksum_list)
                                            : fmt::format("{}/{}.sha256sum", base, tool.asset);
  auto sums = download_bytes(sums_url, nullptr, kChecksumLimit, cancel);
  if (!sums) return std::unexpected(sums.error());
  auto expected = expected_checksum(text::lossy_utf8(*sums), tool);
  if (!expected) return std::unexpected(fmt::format("no checksum published for {}", tool.asset));

  auto bytes = download_bytes(fmt::format("{}/{}", base, tool.asset), progress, kAssetLimit, cancel);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked in memory: nothing reaches the disk unless it matches.
  if (hex_prefix(sha256(*bytes)) != *expected)
    return std::unexpected(fmt::format("{} failed its checksum; not installed", tool.asset));

  fs::path partial = tools_dir / fmt::format("{}.partial", tool.program);
  if (!tool.zipped) {
    if (auto written = write_file(partial, *bytes); !written) return std::unexpected(written.error());
  } else {
    fs::path zip = tools_dir / fmt::format("{}.zip", tool.program);
    fs::path unzip = tools_dir / fmt::format("{}.unzip", tool.program);
    if (auto written = write_file(zip, *bytes); !written) return std::unexpected(written.error());
    remove_quietly(unzip);
    if (auto unpacked = unzip_archive(zip, unzip); !unpacked) return std::unexpected(unpacked.error());
    std::error_code ec;
    fs::remove(zip, ec);
    fs::path program = unzip / tool.program;
    // Only a plain file is moved into place: a link could point anywhere.
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0)
      return std::unexpected(fmt::format("unexpected archive layout: {}", text::os_error(errno)));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(fmt::format("unexpected archive layout: {} is not a regular file", tool.program));
    if (auto moved = rename_file(program, partial); !moved)
      return std::unexpected(fmt::format("unexpected archive layout: {}", moved.error()));
    remove_quietly(unzip);
  }
  if (::chmod(partial.c_str(), 0755) != 0) return std::unexpected(text::os_error(errno));
  if (auto moved = rename_file(partial, target); !moved) return std::unexpected(moved.error());
  return FetchedTool{target, Installed{*tag, now_seconds()}};
}

}  // namespace

const ToolSpec& ytdlp_tool_spec() {
  static const ToolSpec tool{"yt-dlp/yt-dlp", kYtdlpAsset, "yt-dlp", "SHA2-256SUMS", false};
  return tool;
}

const ToolSpec& deno_tool_spec() {
  static const ToolSpec tool{"denoland/deno", kDenoAsset, "deno", std::nullopt, true};
  return tool;
}

std::string release_site_origin_from(const char* override_value) {
  if (override_value && *override_value) {
    auto parts = net::parse_http_url(override_value);
    // Only a test fake on this machine may stand in for the real site.
    if (parts && net::is_loopback_host(parts->host)) return net::without_trailing_slash(override_value);
    log::app()->warn("ignoring {}: only loopback addresses are accepted", kReleaseSiteOriginVariable);
  }
  return net::without_trailing_slash(KB_RELEASE_SITE_ORIGIN);
}

std::string release_site_origin() { return release_site_origin_from(std::getenv(kReleaseSiteOriginVariable)); }

ToolState read_tool_state(const fs::path& file) {
  auto bytes = files::read_all(file);
  if (!bytes || !text::valid_utf8(*bytes)) return {};
  auto state = json::read_text<ToolState>(*bytes);
  return state ? *state : ToolState{};
}

std::expected<void, std::string> write_tool_state(const fs::path& file, const ToolState& state) {
  auto text = json::dump_pretty(json::write(state));
  if (!text) return std::unexpected(text.error());
  return files::write_atomic(file, *text);
}

std::expected<std::string, std::string> download_bytes(const std::string& url, const FractionSink& progress,
                                                       std::size_t limit, const std::stop_token* cancel) {
  std::string body;
  std::optional<std::string> failure;
  std::optional<std::uint64_t> total;
  auto on_head = [&](const net::HttpResponse& head) {
    if (auto bad = failed_status(head.status)) {
      failure = *bad;
      return false;
    }
    total = content_length(head);
    // The announced length is only a hint: never reserve past the limit on its word.
    if (total) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*total, limit)));
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    if (cancelled(cancel)) {
      failure = std::string(kCancelledText);
      return false;
    }
    if (chunk.size() > limit - body.size()) {
      failure = fmt::format("the download is larger than {} bytes", limit);
      return false;
    }
    body.append(chunk);
    if (progress && total && *total != 0) progress(static_cast<double>(body.size()) / static_cast<double>(*total));
    return true;
  };
  auto on_progress = [&](std::uint64_t, std::uint64_t) {
    if (cancelled(cancel)) {
      failure = std::string(kCancelledText);
      return false;
    }
    return true;
  };
  auto sent = net::http_request(tool_client(), "GET", url).on_head(on_head).on_data(on_data).on_progress(on_progress).send();
  if (failure) return std::unexpected(*failure);
  if (!sent) return std::unexpected(sent.error().message);
  if (auto bad = failed_status(sent->status)) return std::unexpected(*bad);
  return body;
}

std::expected<void, std::string> unzip_archive(const fs::path& zip, const fs::path& destination) {
  if (auto made = files::make_real_folder(destination.parent_path(), destination); !made)
    return std::unexpected(made.error());
  const std::string unpack_failed = "couldn't unpack the download";
  std::error_code ec;
  // Entries are written below the folder's real path, so no link on the way can redirect them.
  fs::path root = fs::canonical(destination, ec);
  if (ec) return std::unexpected(unpack_failed);

  struct Archives {
    archive* in = archive_read_new();
    archive* out = archive_write_disk_new();
    ~Archives() {
      archive_read_free(in);
      archive_write_free(out);
    }
  } a;
  if (!a.in || !a.out) return std::unexpected(unpack_failed);
  archive_read_support_format_zip(a.in);
  // The disk writer would refuse every joined name as absolute: absolute entry names are
  // refused below, before the join, instead.
  archive_write_disk_set_options(a.out, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(a.in, zip.c_str(), 65536) != ARCHIVE_OK) return std::unexpected(unpack_failed);

  // An entry's name joined to the root; none for a name that is absolute or climbs out.
  auto inside = [&](const char* name) -> std::optional<std::string> {
    if (!name || !*name || name[0] == '/') return std::nullopt;
    for (const auto& part : fs::path(name))
      if (part == "..") return std::nullopt;
    return (root / name).string();
  };
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(unpack_failed);
    auto path = inside(archive_entry_pathname(entry));
    if (!path) return std::unexpected(unpack_failed);
    archive_entry_copy_pathname(entry, path->c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      auto target = inside(link);
      if (!target) return std::unexpected(unpack_failed);
      archive_entry_copy_hardlink(entry, target->c_str());
    }
    if (archive_write_header(a.out, entry) < ARCHIVE_WARN) return std::unexpected(unpack_failed);
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int d = archive_read_data_block(a.in, &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN) return std::unexpected(unpack_failed);
      if (archive_write_data_block(a.out, block, size, offset) < ARCHIVE_WARN) return std::unexpected(unpack_failed);
    }
    if (archive_write_finish_entry(a.out) < ARCHIVE_WARN) return std::unexpected(unpack_failed);
  }
  if (archive_write_close(a.out) < ARCHIVE_WARN) return std::unexpected(unpack_failed);
  return {};
}

std::expected<FetchedTool, std::string> fetch_release_asset(const fs::path& tools_dir, const ToolSpec& tool,
                                                            const FractionSink& progress,
                                                            const std::optional<Installed>& record,
                                                            std::int64_t recheck_seconds, const std::string& site,
                                                            const std::stop_token* cancel) {
  fs::path target = tools_dir / tool.program;
  // now - checked < interval, written so that no stored value can overflow; a `checked` in the
  // future counts as fresh.
  if (record && record->checked > now_seconds() - recheck_seconds && is_regular(target))
    return FetchedTool{target, std::nullopt};
  auto installed = install_release(tools_dir, tool, progress, record, site, cancel);
  if (installed) return installed;
  if (cancelled(cancel)) return std::unexpected(std::string(kCancelledText));
  // The program installed earlier keeps working.
  if (is_regular(target)) return FetchedTool{target, std::nullopt};
  return std::unexpected(installed.error());
}

std::expected<LinkTools, std::string> ensure_link_tools(App& app, const std::string& job, const std::stop_token& cancel,
                                                        const std::string& site) {
  auto data = ensure_data_dir(app);
  if (!data) return std::unexpected(data.error());
  fs::path tools_dir = *data / "tools";
  if (auto made = files::make_real_folder(*data, tools_dir); !made) return std::unexpected(made.error());

  // One tools step at a time: two would fetch the same files into the same temporary names.
  std::unique_lock lock(app.link_import.tools_mutex, std::defer_lock);
  while (!lock.try_lock_for(100ms)) {
    if (cancel.stop_requested()) return std::unexpected(std::string(kCancelledText));
  }

  if (cancel.stop_requested()) return std::unexpected(std::string(kCancelledText));

  fs::path state_file = tools_dir / "tools.json";
  ToolState state = read_tool_state(state_file);
  auto cancelled_now = [&] {
    // Whatever was installed before the cancel keeps its record.
    (void)write_tool_state(state_file, state);
    return std::unexpected(std::string(kCancelledText));
  };

  auto ytdlp = fetch_release_asset(
      tools_dir, ytdlp_tool_spec(), [&](double f) { emit_progress(app, job, Stage::tools, std::nullopt, 0.45 * f); },
      state.ytdlp, kYtdlpRecheckSeconds, site, &cancel);
  if (ytdlp && ytdlp->record) state.ytdlp = ytdlp->record;
  if (cancel.stop_requested()) return cancelled_now();
  auto deno = fetch_release_asset(
      tools_dir, deno_tool_spec(),
      [&](double f) { emit_progress(app, job, Stage::tools, std::nullopt, 0.45 + 0.55 * f); }, state.deno,
      kDenoRecheckSeconds, site, &cancel);
  if (cancel.stop_requested()) {
    if (deno && deno->record) state.deno = deno->record;
    return cancelled_now();
  }

  LinkTools tools;
  if (ytdlp) {
    tools.ytdlp = ytdlp->path;
  } else {
    log::app()->warn("couldn't get yt-dlp; looking for an installed copy error={}", ytdlp.error());
    auto found = find_tool("yt-dlp", tool_search_dirs());
    if (!found) return std::unexpected(std::string(kLinkToolsMissing));
    tools.ytdlp = *found;
  }
  if (deno) {
    tools.deno = deno->path;
    if (deno->record) state.deno = deno->record;
  } else {
    log::app()->warn("couldn't get Deno; YouTube links may fail error={}", deno.error());
  }
  // A lost record only means the next import looks again.
  (void)write_tool_state(state_file, state);
  emit_progress(app, job, Stage::tools, std::nullopt, 1.0);
  return tools;
}

}  // namespace kb
