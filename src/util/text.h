// Text helpers shared by the servers.
#pragma once
#include <string>
#include <string_view>

namespace zeri::util {

// Full Unicode upper-casing in the root locale, so the outcome never depends on the host's locale
// ("ß" becomes "SS"). Text that is not valid UTF-8 comes back unchanged.
std::string to_upper(std::string_view text);

}  // namespace zeri::util
