// The language-model price list.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/foundation/runtime.hpp"

namespace kb {

// Refreshes the price list from the maker's service ("/v1/prices") and keeps it for the process
// and in the data folder `data`'s "prices.json"; the download runs on `runtime`'s blocking pool.
// Runs once per start as a background task; its failures stay inside.
void refresh_price_table(Runtime& runtime, const std::filesystem::path& data);
// The same against another service address (tests).
void refresh_price_table_from(Runtime& runtime, const std::filesystem::path& data, const std::string& service_base);

// Due when there is no modification time, when it lies in the future, or when it is a day old.
bool price_download_due(std::optional<std::chrono::system_clock::time_point> modified,
                        std::chrono::system_clock::time_point now);

}  // namespace kb
