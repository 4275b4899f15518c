// The web view's context: its website data in the data folder, its cache in the cache folder.
#include "core/util/log.hpp"
#include "desktop/web_data.hpp"
#include "shell/shell.hpp"

namespace kb::shell {

WebKitWebContext* make_web_context(Shell& shell) {
  // Where earlier builds let WebKit keep the page's data: its default folder for this program.
  g_autofree char* earlier = g_build_filename(g_get_user_data_dir(), g_get_prgname(), nullptr);
  auto data = data_dir(shell.app);
  auto folders = data ? prepare_web_data(*data, earlier ? earlier : "")
                      : std::expected<WebDataFolders, std::string>(std::unexpected(data.error()));
  WebKitWebsiteDataManager* manager = nullptr;
  if (folders) {
    manager = webkit_website_data_manager_new("base-data-directory", folders->data.c_str(), "base-cache-directory",
                                              folders->cache.c_str(), nullptr);
  } else {
    // Nowhere of our own to keep it: the page's data lasts for this run only.
    log::app()->warn("the page's stored choices last for this run only error={}", folders.error());
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace kb::shell
