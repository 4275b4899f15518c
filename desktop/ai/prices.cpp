#include "desktop/ai/prices.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "core/ai/prices.hpp"
#include "core/net/http.hpp"
#include "core/util/files.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/service/service.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

std::optional<std::chrono::system_clock::time_point> modification_time(const files::Folder& folder,
                                                                       std::string_view name) {
  auto info = folder.stat(name);
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
  auto since = std::chrono::seconds(info->st_mtim.tv_sec) + std::chrono::nanoseconds(info->st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

bool price_download_due(std::optional<std::chrono::system_clock::time_point> modified,
                        std::chrono::system_clock::time_point now) {
  if (!modified || *modified > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count() > 86'399;
}

void refresh_price_table_from(Runtime& runtime, const fs::path& data, const std::string& service_base) {
  // Every failure here is silent: the table in force simply stays.
  // Through the data folder's descriptor: a link at "prices.json" is neither read nor replaced
  // through.
  constexpr std::string_view kFile = "prices.json";
  auto folder = files::Folder::open(data);
  if (folder) {
    if (auto text = folder->read(kFile))
      if (auto table = read_price_table(*text)) install_price_table(std::move(*table));
    if (!price_download_due(modification_time(*folder, kFile), std::chrono::system_clock::now())) return;
  }

  // The client blocks: the transfer goes to the blocking pool.
  runtime.blocking([&] {
    auto response = net::http_request(net::make_client(), "GET", service_base + "/v1/prices")
                        .timeout(std::chrono::seconds(15))
                        .send();
    if (!response || response->status < 200 || response->status > 299) return;
    auto table = read_price_table(response->body);
    if (!table || !install_price_table(std::move(*table))) return;
    auto opened = open_data_folder(data);
    if (!opened) return;
    // Through a temporary file: a torn "prices.json" would hold off the next download for a day.
    (void)opened->root.write_atomic(kFile, response->body);
  });
}

void refresh_price_table(Runtime& runtime, const fs::path& data) {
  refresh_price_table_from(runtime, data, service_base_url());
}

}  // namespace kb
