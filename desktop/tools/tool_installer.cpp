#include "desktop/tools/tool_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/media/tools.hpp"
#include "core/net/download.hpp"
#include "core/net/http.hpp"
#include "core/net/loopback_override.hpp"
#include "core/util/clock.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"
#include "core/util/unpack.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/pipeline/progress.hpp"

#ifndef KB_RELEASE_SITE_ORIGIN
#error "KB_RELEASE_SITE_ORIGIN is set by desktop/tools/deps.cmake"
#endif

namespace kb {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCancelledText = "render cancelled";
constexpr std::string_view kUnpackFailed = "couldn't unpack the download";

#if defined(__aarch64__)
constexpr std::string_view kYtdlpAsset = "yt-dlp_linux_aarch64";
constexpr std::string_view kDenoAsset = "deno-aarch64-unknown-linux-gnu.zip";
#else
constexpr std::string_view kYtdlpAsset = "yt-dlp_linux";
constexpr std::string_view kDenoAsset = "deno-x86_64-unknown-linux-gnu.zip";
#endif

std::int64_t now_seconds() { return static_cast<std::int64_t>(unix_now()); }

std::shared_ptr<net::HttpClient> tool_client() {
  net::ClientOptions options;
  options.connect_timeout = 15s;
  options.timeout = 600s;
  options.user_agent = std::string(net::user_agent());
  // The release site hands the files out from another host; never over plain http.
  options.redirects = net::RedirectPolicy::cross_host_https_only;
  return net::make_client(options);
}

// A GET on the tools' client: statuses 400-599 fail, as does a stop request.
net::DownloadOptions tool_download(const std::string& url, const DownloadBytesOptions& options) {
  net::DownloadOptions params;
  params.url = url;
  params.client = tool_client();
  params.limit = options.limit;
  params.accept = [](long status) { return status < 400 || status > 599; };
  params.cancel = options.cancel;
  if (options.progress) {
    params.progress = [progress = options.progress](std::uint64_t received, std::optional<std::uint64_t> total) {
      // The report at the head is no progress yet.
      if (received != 0 && total && *total != 0) progress(static_cast<double>(received) / static_cast<double>(*total));
    };
  }
  return params;
}

// A cancelled download reads as every other cancel of a link import.
net::DownloadWording tool_wording() { return {.cancelled = std::string(kCancelledText)}; }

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
      std::transform(sum.begin(), sum.end(), sum.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return sum;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

// The tag the site's "latest" address redirects to.
std::expected<std::string, std::string> latest_tag(const ToolSpec& tool, const FetchReleaseOptions& options) {
  const std::stop_token& cancel = options.cancel;
  std::string url = fmt::format("{}/{}/releases/latest", options.site, tool.repository);
  // The page itself is not wanted, only where the redirects end; its bytes are dropped as they come.
  auto sent = net::http_request(tool_client(), "GET", url)
                  .on_data([&](std::string_view) { return !cancel.stop_requested(); })
                  .cancel(cancel)
                  .send();
  if (!sent) return std::unexpected(sent.error().message);
  auto tag = tag_of(sent->url);
  if (!tag) return std::unexpected(fmt::format("couldn't read the latest {} version", tool.repository));
  return *tag;
}

bool regular_in(const files::Folder& folder, std::string_view name) {
  auto info = folder.stat(name);
  return info && S_ISREG(info->st_mode);
}

// The verified download made into the program `target` of `tools`: unpacked first when it is an
// archive. Everything by name in the held folder: the archive read through a descriptor of ours,
// unpacked into a new private folder made through the folder's descriptor.
std::expected<void, std::string> place_program(const files::Folder& tools, const ToolSpec& tool, const std::string& zip,
                                               const std::string& partial, const std::string& target) {
  if (tool.zipped) {
    auto unzip = files::ToolOutputFolder::create(tools, fmt::format(".{}.unzip-", tool.program));
    if (!unzip) return std::unexpected(unzip.error());
    struct RemoveUnzip {
      const files::ToolOutputFolder& folder;
      ~RemoveUnzip() { folder.remove(); }
    } remove_unzip{*unzip};
    auto archive = tools.open_own(zip);
    if (!archive) return std::unexpected(archive.error());
    auto unpacked = unpack({.archive = fmt::format("/proc/self/fd/{}", *archive),
                            .destination = unzip->tool_path(),
                            .format = ArchiveFormat::zip});
    ::close(*archive);
    if (!unpacked) {
      const UnpackError& e = unpacked.error();
      // The program itself as a link or a special file: the same answer as any other layout fault.
      if (e.kind == UnpackError::Kind::not_file_or_folder && e.entry == tool.program)
        return std::unexpected(fmt::format("unexpected archive layout: {} is not a regular file", tool.program));
      log::app()->warn("couldn't unpack {}: {}", tool.asset, e.text);
      return std::unexpected(std::string(kUnpackFailed));
    }
    (void)tools.remove(zip);
    // Only a plain file is moved into place: a link could point anywhere.
    auto info = unzip->folder().stat(tool.program);
    if (!info) return std::unexpected(fmt::format("unexpected archive layout: {}", info.error()));
    if (!S_ISREG(info->st_mode))
      return std::unexpected(fmt::format("unexpected archive layout: {} is not a regular file", tool.program));
    if (auto moved = unzip->publish(std::string(tool.program), tools, partial); !moved)
      return std::unexpected(fmt::format("unexpected archive layout: {}", moved.error()));
  }
  auto program = tools.open_own(partial);
  if (!program) return std::unexpected(program.error());
  const int made_runnable = ::fchmod(*program, 0755) == 0 ? 0 : errno;
  ::close(*program);
  if (made_runnable != 0) return std::unexpected(text::os_error(made_runnable));
  return tools.publish(partial, target);
}

// Steps that may fail after the lookup: each answers the program's path or a failure text.
std::expected<FetchedTool, std::string> install_release(const files::Folder& tools, const ToolSpec& tool,
                                                        const std::optional<Installed>& record,
                                                        const FetchReleaseOptions& options) {
  const std::string target(tool.program);
  fs::path target_path = tools.path_of(target);
  auto tag = latest_tag(tool, options);
  if (!tag) return std::unexpected(tag.error());
  if (record && regular_in(tools, target) && record->version == *tag)
    return FetchedTool{target_path, Installed{*tag, now_seconds()}};

  std::string base = fmt::format("{}/{}/releases/download/{}", options.site, tool.repository, *tag);
  std::string sums_url = tool.checksum_list ? fmt::format("{}/{}", base, *tool.checksum_list)
                                            : fmt::format("{}/{}.sha256sum", base, tool.asset);
  auto sums = download_bytes(sums_url, {.limit = kChecksumLimit, .cancel = options.cancel});
  if (!sums) return std::unexpected(sums.error());
  auto expected = expected_checksum(text::lossy_utf8(*sums), tool);
  if (!expected) return std::unexpected(fmt::format("no checksum published for {}", tool.asset));

  const std::string partial = fmt::format("{}.partial", tool.program);
  const std::string zip = fmt::format("{}.zip", tool.program);
  // Checked as it arrives: a file that does not match is removed, never installed.
  net::DownloadOptions params =
      tool_download(fmt::format("{}/{}", base, tool.asset),
                    {.limit = kAssetLimit, .progress = options.progress, .cancel = options.cancel});
  params.folder = &tools;
  params.destination = tool.zipped ? zip : partial;
  params.mode = 0644;
  params.sha256 = *expected;
  if (auto fetched = net::download(params); !fetched) {
    net::DownloadWording wording = tool_wording();
    wording.checksum = fmt::format("{} failed its checksum; not installed", tool.asset);
    return std::unexpected(net::download_failure_text(fetched.error(), wording));
  }

  if (auto placed = place_program(tools, tool, zip, partial, target); !placed) {
    // Nothing of a refused attempt stays: the next one downloads everything again anyway.
    (void)tools.remove(zip);
    (void)tools.remove(partial);
    return std::unexpected(placed.error());
  }
  return FetchedTool{target_path, Installed{*tag, now_seconds()}};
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
  // Only a test fake on this machine may stand in for the real site.
  if (auto origin = net::loopback_override(kReleaseSiteOriginVariable, override_value, net::OverrideForm::origin))
    return *origin;
  return net::without_trailing_slash(KB_RELEASE_SITE_ORIGIN);
}

std::string release_site_origin() { return release_site_origin_from(std::getenv(kReleaseSiteOriginVariable)); }

ToolState read_tool_state(const fs::path& file) {
  auto folder = files::Folder::open(file.parent_path());
  if (!folder) return {};
  return read_tool_state(*folder, file.filename().string());
}

std::expected<void, std::string> write_tool_state(const fs::path& file, const ToolState& state) {
  auto folder = files::Folder::open(file.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return write_tool_state(*folder, file.filename().string(), state);
}

ToolState read_tool_state(const files::Folder& folder, std::string_view name) {
  auto bytes = folder.read(name);
  if (!bytes || !text::valid_utf8(*bytes)) return {};
  auto state = json::read_text<ToolState>(*bytes);
  return state ? *state : ToolState{};
}

std::expected<void, std::string> write_tool_state(const files::Folder& folder, std::string_view name,
                                                  const ToolState& state) {
  auto text = json::dump_pretty(json::write(state));
  if (!text) return std::unexpected(text.error());
  return folder.write_atomic(name, *text);
}

std::expected<std::string, std::string> download_bytes(const std::string& url, const DownloadBytesOptions& options) {
  auto fetched = net::download(tool_download(url, options));
  if (!fetched) return std::unexpected(net::download_failure_text(fetched.error(), tool_wording()));
  return std::move(fetched->body);
}

std::expected<FetchedTool, std::string> fetch_release_asset(const fs::path& tools_dir, const ToolSpec& tool,
                                                            const std::optional<Installed>& record,
                                                            const FetchReleaseOptions& options) {
  // The folder itself is the caller's (a link the caller made there is followed); nothing below.
  auto tools = files::Folder::open(tools_dir);
  if (!tools) return std::unexpected(tools.error());
  return fetch_release_asset(*tools, tool, record, options);
}

std::expected<FetchedTool, std::string> fetch_release_asset(const files::Folder& tools, const ToolSpec& tool,
                                                            const std::optional<Installed>& record,
                                                            const FetchReleaseOptions& options) {
  const std::string target(tool.program);
  const fs::path target_path = tools.path_of(target);
  // now - checked < interval, written so that no stored value can overflow; a `checked` in the
  // future counts as fresh.
  if (record && record->checked > now_seconds() - options.recheck_seconds && regular_in(tools, target))
    return FetchedTool{target_path, std::nullopt};
  auto installed = install_release(tools, tool, record, options);
  if (installed) return installed;
  if (options.cancel.stop_requested()) return std::unexpected(std::string(kCancelledText));
  // The program installed earlier keeps working.
  if (regular_in(tools, target)) return FetchedTool{target_path, std::nullopt};
  return std::unexpected(installed.error());
}

std::expected<LinkTools, std::string> ensure_link_tools(LinkImportState& link_import, EventSink& events,
                                                        const fs::path& data, const std::string& job,
                                                        const LinkToolsOptions& options) {
  const std::stop_token& cancel = options.cancel;
  auto folder = open_data_folder(data);
  if (!folder) return std::unexpected(folder.error());
  // Held from here on: a "tools" swapped for a link meanwhile is never written through.
  auto tools_dir = folder->folder("tools", /*create=*/true);
  if (!tools_dir) return std::unexpected(tools_dir.error());

  // One tools step at a time: two would fetch the same files into the same temporary names.
  std::unique_lock lock(link_import.tools_mutex, std::defer_lock);
  while (!lock.try_lock_for(100ms)) {
    if (cancel.stop_requested()) return std::unexpected(std::string(kCancelledText));
  }

  if (cancel.stop_requested()) return std::unexpected(std::string(kCancelledText));

  constexpr std::string_view kStateFile = "tools.json";
  ToolState state = read_tool_state(*tools_dir, kStateFile);
  auto cancelled_now = [&] {
    // Whatever was installed before the cancel keeps its record.
    (void)write_tool_state(*tools_dir, kStateFile, state);
    return std::unexpected(std::string(kCancelledText));
  };

  // yt-dlp is the first 45 % of the step, Deno the rest.
  auto ytdlp = fetch_release_asset(
      *tools_dir, ytdlp_tool_spec(), state.ytdlp,
      {.recheck_seconds = kYtdlpRecheckSeconds,
       .site = options.site,
       .progress = [&](double f) { emit_progress(events, job, Stage::tools, std::nullopt, 0.45 * f); },
       .cancel = cancel});
  if (ytdlp && ytdlp->record) state.ytdlp = ytdlp->record;
  if (cancel.stop_requested()) return cancelled_now();
  auto deno = fetch_release_asset(
      *tools_dir, deno_tool_spec(), state.deno,
      {.recheck_seconds = kDenoRecheckSeconds,
       .site = options.site,
       .progress = [&](double f) { emit_progress(events, job, Stage::tools, std::nullopt, 0.45 + 0.55 * f); },
       .cancel = cancel});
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
  (void)write_tool_state(*tools_dir, kStateFile, state);
  emit_progress(events, job, Stage::tools, std::nullopt, 1.0);
  return tools;
}

}  // namespace kb
