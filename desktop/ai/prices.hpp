// The language-model price list.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "desktop/app.hpp"

namespace kb {

// Refreshes the price list from the maker's service ("/v1/prices") and keeps it for the process
// and in "prices.json". Runs once per start as a background task; its failures stay inside.
void refresh_price_table(App& app);
// The same against another service address (tests).
void refresh_price_table_from(App& app, const std::string& service_base);

// Due when there is no modification time, when it lies in the future, or when it is a day old.
bool price_download_due(std::optional<std::chrono::system_clock::time_point> modified,
                        std::chrono::system_clock::time_point now);

}  // namespace kb
