// The language-model price list.
#pragma once

#include "desktop/app.hpp"

namespace kb {

// Refreshes the price list from the maker's service ("/v1/prices") and keeps it for the process
// and in "prices.json". Runs once per start as a background task; its failures stay inside.
void refresh_price_table(App& app);

}  // namespace kb
