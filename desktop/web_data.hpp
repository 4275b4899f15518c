// The web view's own folders: its website data (the page's local storage and media-key store)
// in the data folder's "webview", and its caches (the HSTS store among them) in the cache folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kb {

struct WebDataFolders {
  std::filesystem::path data;   // "<data folder>/webview"
  std::filesystem::path cache;  // the cache folder
};

// Makes both folders: the data folder `data` as make_data_dir does, "webview" as a real folder
// of its own inside it, the cache folder private to the user. Before "webview" first exists, the
// folder that earlier builds let the web view keep at `earlier` is moved into its place, once,
// so the choices the page stored there stay; a link there, or a folder that cannot be moved, is
// left as it is. Error: the text of the first folder that could not be made.
std::expected<WebDataFolders, std::string> prepare_web_data(const std::filesystem::path& data,
                                                            const std::filesystem::path& earlier);

}  // namespace kb
