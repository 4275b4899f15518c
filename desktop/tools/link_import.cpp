#include "desktop/tools/link_import.hpp"

#include <system_error>

#include "core/download/link_download.hpp"
#include "core/util/files.hpp"
#include "core/util/sha256.hpp"
#include "core/util/unicode.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/foundation/settings.hpp"
#include "desktop/pipeline/progress.hpp"
#include "desktop/pipeline/tools_state.hpp"
#include "desktop/tools/link_import_state.hpp"
#include "desktop/tools/tool_installer.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr auto kHelpTimeLimit = 15s;

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether this yt-dlp accepts "--js-runtimes" (older copies exit 2 on it): asked once per file
// and run, the file known by its path, size and modification time.
bool accepts_js_runtimes(LinkImportState& state, const fs::path& ytdlp, const std::stop_token& cancel) {
  std::error_code ec;
  auto size = fs::file_size(ytdlp, ec);
  if (ec) return false;
  auto modified = fs::last_write_time(ytdlp, ec);
  if (ec) return false;
  std::string key =
      ytdlp.string() + '\n' + std::to_string(size) + '\n' + std::to_string(modified.time_since_epoch().count());
  {
    std::lock_guard guard(state.ytdlp_probe_mutex);
    if (auto it = state.ytdlp_js_runtimes.find(key); it != state.ytdlp_js_runtimes.end()) return it->second;
  }
  auto listed = ytdlp_lists_option(ytdlp, "--js-runtimes", {.time_limit = kHelpTimeLimit, .cancel = cancel});
  // A probe that was cut short is asked again next time.
  if (!listed) return false;
  std::lock_guard guard(state.ytdlp_probe_mutex);
  state.ytdlp_js_runtimes[key] = *listed;
  return *listed;
}

constexpr const char* kNoSpaceToDownload =
    "There isn't enough free space to download this video. Free up some space and try again.";

std::string failure_text(const CoreError& error) {
  if (error.disk_full()) return kNoSpaceToDownload;
  switch (error.kind) {
    case CoreError::Kind::Download:
      return error.text;
    case CoreError::Kind::Message:
      return error.text +
             " To import it, turn on \"Use my browser's YouTube sign-in\" in Settings. If it's your video, you can "
             "also download it from YouTube Studio and drop the file here.";
    default:
      return error.display();
  }
}

}  // namespace

DownloadIndex read_download_index(const fs::path& file) {
  // The data folder's "downloads/index.json", read through the data folder (the folder two up)
  // without following a link.
  auto data = files::Folder::open(file.parent_path().parent_path());
  if (!data) return {};
  return read_download_index(*data, (file.parent_path().filename() / file.filename()).string());
}

DownloadIndex read_download_index(const files::Folder& folder, std::string_view name) {
  auto bytes = folder.read(name);
  if (!bytes || !text::valid_utf8(*bytes)) return {};
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return {};
  DownloadIndex index;
  for (const auto& [link, entry] : value->items()) {
    auto imported = json::read<Imported>(entry);
    if (!imported) return {};
    index.emplace(link, std::move(*imported));
  }
  return index;
}

std::string link_folder_name(std::string_view link) { return hex_prefix(sha256(link), 8); }

std::expected<Imported, std::string> import_link(const PipelineParts& parts, LinkImportState& link_import,
                                                 const std::string& job, std::string_view url) {
  std::string link(unicode::trim_white_space(url));
  if (!is_http_url(link)) return std::unexpected(std::string(kPasteFullLink));

  std::optional<fs::path> ffmpeg;
  if (auto tools = ffmpeg_tools(parts.state)) ffmpeg = tools->ffmpeg;

  const fs::path& data = parts.data.path;
  // Held from here on: whatever is renamed over "downloads" meanwhile, nothing is written, read or
  // removed through a link.
  auto downloads = parts.data.folder("downloads", /*create=*/true);
  if (!downloads) return std::unexpected(downloads.error());
  constexpr std::string_view kIndex = "index.json";

  {
    DownloadIndex index = read_download_index(*downloads, kIndex);
    if (auto it = index.find(link); it != index.end() && is_regular(it->second.path)) return it->second;
  }

  // What killed imports left, of any link: a process that is gone never comes back for it.
  if (auto names = downloads->names()) {
    for (const auto& name : *names) {
      if (name.starts_with('.')) continue;
      if (auto folder = downloads->sub(name)) remove_abandoned_downloads(*folder);
    }
  }

  // Registered before the tools step: the interface offers Cancel from its first event on.
  std::optional<JobRegistration> registration(std::in_place, parts.jobs, job);
  std::stop_token cancel = registration->cancel();

  auto tools = parts.runtime.blocking(
      [&] { return ensure_link_tools(link_import, parts.events, data, job, {.cancel = cancel}); });
  if (!tools) return std::unexpected(tools.error());
  auto browser = load_import_settings(data).signin_browser;

  DownloadTools download_tools{tools->ytdlp, ffmpeg, tools->deno};
  if (download_tools.deno && !accepts_js_runtimes(link_import, download_tools.ytdlp, cancel))
    download_tools.deno.reset();
  // Two links may end in the same file name: each gets a folder of its own.
  // yt-dlp writes into it: never into a folder a link leads to.
  auto output = downloads->sub(link_folder_name(link), /*create=*/true);
  if (!output) return std::unexpected(output.error());

  CoreResult<DownloadedVideo> downloaded = std::unexpected(CoreError::cancelled());
  try {
    const files::Folder& into = *output;
    downloaded = parts.runtime.blocking([&parts, &job, &into, download_tools, link, browser, cancel] {
      LinkDownloadOptions options;
      options.progress = [&parts, &job](double f) {
        emit_progress(parts.events, job, Stage::download, std::nullopt, f);
      };
      options.cancel = cancel;
      auto first = download_link(download_tools, link, into, options);
      if (browser && !first && first.error().kind == CoreError::Kind::Message) {
        options.browser = browser;
        return download_link(download_tools, link, into, options);
      }
      return first;
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  registration.reset();
  if (!downloaded) return std::unexpected(failure_text(downloaded.error()));

  Imported imported{downloaded->path.string(), downloaded->title};
  // Read again under the lock, so an import that finished meanwhile keeps its entry.
  std::lock_guard guard(link_import.download_index_mutex);
  DownloadIndex index = read_download_index(*downloads, kIndex);
  index[link] = imported;
  json::Json value = json::Json::object();
  for (const auto& [key, entry] : index) value[key] = json::write(entry);
  auto text = json::dump_pretty(value);
  if (!text) return std::unexpected(text.error());
  if (auto written = downloads->write_atomic(kIndex, *text); !written)
    return std::unexpected(files::no_space(written.error()) ? std::string(kNoSpaceToDownload) : written.error());
  return imported;
}

}  // namespace kb
