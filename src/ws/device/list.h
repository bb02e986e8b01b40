// The console's device list: the gateway's devices narrowed by state, with local time texts,
// sorted and paged.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::ws::device {

// Local "Y-MM-DD HH:MM:SS" of Unix seconds, "" for 0; nullopt when the instant has no local date.
std::optional<std::string> format_timestamp(std::uint64_t seconds);
// The four time keys of every row turned into their texts in place.
void change_timestamp(boost::json::array& rows);
// The sort of the query's words (upper-case); "DEVICE_IP" compares `external_ip`.
void sort_device(boost::json::array& rows, std::string_view sort_by, bool ascending);

net::Task<net::Response> get_device_list(net::Request& req);

}  // namespace zeri::ws::device
