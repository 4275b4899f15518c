// The link import behind `import_url`: a pasted link becomes a video file in "downloads",
// remembered in "downloads/index.json" so the same link is answered at once next time.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "core/util/json.hpp"
#include "desktop/pipeline/parts.hpp"
#include "desktop/tools/link_import_state.hpp"

namespace kb {

struct Imported {
  std::string path;
  std::string title;
};

using DownloadIndex = std::map<std::string, Imported>;

inline constexpr std::string_view kPasteFullLink = "Paste a full link, e.g. https://www.youtube.com/watch?v=\u2026";

// "index.json" read strictly: any fault gives an empty index.
DownloadIndex read_download_index(const std::filesystem::path& file);
// The index `name` of the held folder `folder`.
DownloadIndex read_download_index(const files::Folder& folder, std::string_view name);

// The folder below "downloads" one link's video goes into: 16 hex digits of the link's SHA-256.
std::string link_folder_name(std::string_view link);

// The FFmpeg tools, the job, its progress and the data folder come from `parts`; the tools step,
// the index update and the yt-dlp probes are shared through `link_import`.
std::expected<Imported, std::string> import_link(const PipelineParts& parts, LinkImportState& link_import,
                                                 const std::string& job, std::string_view url);

}  // namespace kb

template <>
struct kb::json::Record<kb::Imported> {
  static constexpr std::string_view name = "Imported";
  static constexpr auto fields =
      std::make_tuple(required("path", &Imported::path), required("title", &Imported::title));
};
