// What the two sides of the GB28181 settings share: one file, one set of texts, and the
// secrets that never leave it in clear.
#pragma once
#include <span>
#include <string_view>

#include "cs/server/settings.h"

namespace zeri::cs::server {

SaveSpec gb28181_save_spec(std::string_view log_target, std::span<const Row> rows);
// The stored `local` or `cascade` section, its password masked.
ReadSpec gb28181_read_spec(std::string_view log_target, boost::json::value (*answer)(const boost::json::value&));

}  // namespace zeri::cs::server
