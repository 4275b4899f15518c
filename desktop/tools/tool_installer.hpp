// The external programs a link import needs (yt-dlp, and Deno as its script runtime): fetched
// from their public releases, checked against the published SHA-256, installed in "tools" and
// looked at again after a week (yt-dlp) or a month (Deno).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/util/files.hpp"
#include "core/util/json.hpp"
#include "core/util/progress.hpp"
#include "desktop/foundation/events.hpp"
#include "desktop/tools/link_import_state.hpp"

namespace kb {

struct ToolSpec {
  std::string_view repository;  // "owner/project" on the release site
  std::string_view asset;
  std::string_view program;                       // the installed name in the tools folder
  std::optional<std::string_view> checksum_list;  // one file listing every asset's checksum
  bool zipped = false;
};

const ToolSpec& ytdlp_tool_spec();
const ToolSpec& deno_tool_spec();

inline constexpr std::int64_t kYtdlpRecheckSeconds = 604800;
inline constexpr std::int64_t kDenoRecheckSeconds = 2592000;

struct Installed {
  std::string version;
  std::int64_t checked = 0;  // seconds since the Unix epoch of the last successful lookup
};

struct ToolState {
  std::optional<Installed> ytdlp;
  std::optional<Installed> deno;
};

inline constexpr const char* kReleaseSiteOriginVariable = "KETTLEBRIM_RELEASE_SITE_ORIGIN";

// The built-in release site, or for tests the loopback one named by the variable.
std::string release_site_origin();
std::string release_site_origin_from(const char* override_value);

// "tools.json" read strictly: any fault gives no records.
ToolState read_tool_state(const std::filesystem::path& file);
std::expected<void, std::string> write_tool_state(const std::filesystem::path& file, const ToolState& state);
// The same for the file `name` of a held folder.
ToolState read_tool_state(const files::Folder& folder, std::string_view name);
std::expected<void, std::string> write_tool_state(const files::Folder& folder, std::string_view name,
                                                  const ToolState& state);

inline constexpr std::size_t kAssetLimit = std::size_t{256} << 20;
inline constexpr std::size_t kChecksumLimit = std::size_t{1} << 20;

struct DownloadBytesOptions {
  std::size_t limit = kChecksumLimit;  // a longer body fails
  Progress progress;                   // the fraction received, only when the length is announced
  std::stop_token cancel;              // checked as the bytes arrive
};

// One GET into memory on the one download road; statuses 400-599 fail, and so do a body past
// the limit and a stop request.
std::expected<std::string, std::string> download_bytes(const std::string& url, const DownloadBytesOptions& options);

struct FetchedTool {
  std::filesystem::path path;
  std::optional<Installed> record;  // none: leave the stored record as it is
};

struct FetchReleaseOptions {
  std::int64_t recheck_seconds = kYtdlpRecheckSeconds;  // how long a record's lookup stays fresh
  std::string site;                                     // the release site's origin
  Progress progress;                                    // the share of the program's download
  std::stop_token cancel;
};

// The program `tool` in `tools_dir`. With a `record` (what is installed) younger than the recheck
// interval the program stays as it is; otherwise the site's latest version is looked up and
// downloaded unless it is the recorded one. A failure keeps a program installed earlier.
std::expected<FetchedTool, std::string> fetch_release_asset(const std::filesystem::path& tools_dir,
                                                            const ToolSpec& tool,
                                                            const std::optional<Installed>& record,
                                                            const FetchReleaseOptions& options);

// The same in the held folder `tools`: every file made, moved and removed by name through it.
std::expected<FetchedTool, std::string> fetch_release_asset(const files::Folder& tools, const ToolSpec& tool,
                                                            const std::optional<Installed>& record,
                                                            const FetchReleaseOptions& options);

struct LinkTools {
  std::filesystem::path ytdlp;
  std::optional<std::filesystem::path> deno;
};

inline constexpr std::string_view kLinkToolsMissing =
    "Importing from links needs a one-time download (about 80 MB). Connect to the internet and try again.";

struct LinkToolsOptions {
  std::stop_token cancel;
  std::string site = release_site_origin();
};

// Makes yt-dlp and, when it can, Deno ready in the data folder `data`'s "tools", one tools step
// of `link_import` at a time, reporting stage "tools" for `job` to `events`. A stop request ends
// it with "render cancelled"; what was installed by then keeps its record.
std::expected<LinkTools, std::string> ensure_link_tools(LinkImportState& link_import, EventSink& events,
                                                        const std::filesystem::path& data, const std::string& job,
                                                        const LinkToolsOptions& options);

}  // namespace kb

template <>
struct kb::json::Record<kb::Installed> {
  static constexpr std::string_view name = "Installed";
  static constexpr auto fields =
      std::make_tuple(required("version", &Installed::version), required("checked", &Installed::checked));
};

template <>
struct kb::json::Record<kb::ToolState> {
  static constexpr std::string_view name = "State";
  static constexpr auto fields = std::make_tuple(field("ytdlp", &ToolState::ytdlp), field("deno", &ToolState::deno));
};
