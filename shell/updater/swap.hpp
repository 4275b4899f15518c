// Replaces the install root with an unpacked tree in one step (an exchange of the two folders)
// and puts the old tree back when the new one can't be read in its place.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace kb::updater {

// Reads the swapped-in root back; an error makes the swap roll back. Tests replace it.
using ReadBack = std::function<std::expected<void, std::string>(const std::filesystem::path& root)>;

// Exchanges `staged` (a sibling of `root`) with `root`, checks the result with `read_back`, and
// removes the old tree. On failure `root` holds the tree it held before; `staged` is removed.
std::expected<void, std::string> swap_in(const std::filesystem::path& root, const std::filesystem::path& staged,
                                         const ReadBack& read_back);

// A fresh, empty sibling folder "{root}.update-XXXXXX".
std::expected<std::filesystem::path, std::string> make_staging_folder(const std::filesystem::path& root);
// A fresh sibling name "{root}.update-XXXXXX.part" for the download, held by an empty file made
// there until the download replaces it with its own.
std::expected<std::filesystem::path, std::string> make_download_file(const std::filesystem::path& root);

// Removes what an earlier, interrupted update left beside the root ("{root}.update-*").
void remove_leftovers(const std::filesystem::path& root);

}  // namespace kb::updater
