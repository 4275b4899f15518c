#include "desktop/ai/prices.hpp"

namespace kb {

void refresh_price_table(App&) {
  // Filled in with the price table; nothing to refresh yet.
}

}  // namespace kb
