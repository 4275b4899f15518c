#include "desktop/ai/prices.hpp"

#include <filesystem>

#include "core/ai/prices.hpp"
#include "core/net/http.hpp"
#include "core/util/files.hpp"
#include "desktop/foundation/data_dir.hpp"
#include "desktop/service/service.hpp"

namespace kb {

namespace fs = std::filesystem;

namespace {

std::optional<std::chrono::system_clock::time_point> modification_time(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

bool price_download_due(std::optional<std::chrono::system_clock::time_point> modified,
                        std::chrono::system_clock::time_point now) {
  if (!modified || *modified > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count() > 86'399;
}

void refresh_price_table_from(Runtime& runtime, const fs::path& data, const std::string& service_base) {
  // Every failure here is silent: the table in force simply stays.
  fs::path file = data / "prices.json";
  if (auto text = files::read_all(file))
    if (auto table = read_price_table(*text)) install_price_table(std::move(*table));
  if (!price_download_due(modification_time(file), std::chrono::system_clock::now())) return;

  // The client blocks: the transfer goes to the blocking pool.
  runtime.blocking([&] {
    auto response = net::http_request(net::make_client(), "GET", service_base + "/v1/prices")
                        .timeout(std::chrono::seconds(15))
                        .send();
    if (!response || response->status < 200 || response->status > 299) return;
    auto table = read_price_table(response->body);
    if (!table || !install_price_table(std::move(*table))) return;
    if (!ensure_data_dir(data)) return;
    // Through a temporary file: a torn "prices.json" would hold off the next download for a day.
    (void)files::write_atomic(file, response->body);
  });
}

void refresh_price_table(Runtime& runtime, const fs::path& data) {
  refresh_price_table_from(runtime, data, service_base_url());
}

}  // namespace kb
