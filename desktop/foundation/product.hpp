// The product's name as users see it and the bundle id that names its data folder, desktop
// entry, single-instance bus name and keychain items.
#pragma once

namespace kb {

inline constexpr const char* kBundleId = "com.quillfenworks.kettlebrim";
inline constexpr const char* kProductName = KB_PRODUCT_NAME;

}  // namespace kb
