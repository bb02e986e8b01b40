// Player pages of the console: page templates from static/ filled with one stream's address and
// names from the path, or with several streams from a layout file below conf/.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace zeri::ws::app {

// Query of the single-stream time-shift page.
struct ShiftInfo {
    std::optional<std::uint32_t> shifttime;
};

// GET /player/{hls,flv,shift}/{host}/{port}/{app_name}/{stream_name}
net::Task<net::Response> get_hls(net::Request& req);
net::Task<net::Response> get_flv(net::Request& req);
net::Task<net::Response> get_shift(net::Request& req);
// GET /player/nvr/{host}/{port}/{app_name}/{stream_name}/{start_time}/{end_time}
net::Task<net::Response> get_nvr(net::Request& req);
// GET /player/{hls,flv,shift,nvr}/{json_file}
net::Task<net::Response> get_multi_hls(net::Request& req);
net::Task<net::Response> get_multi_flv(net::Request& req);
net::Task<net::Response> get_multi_shift(net::Request& req);
net::Task<net::Response> get_multi_nvr(net::Request& req);
// GET /tvwall
net::Task<net::Response> tv_wall(net::Request& req);

struct Placeholder {
    std::string_view name;  // braces included: "{host}"
    std::string value;
};

// Each placeholder in turn replaces every occurrence of its name, left to right without overlap;
// what an earlier one inserted is searched by the later ones, never by itself.
std::string fill_template(std::string text, std::span<const Placeholder> values);

// A host name or an IP address (IPv6 in brackets or bare): letters, digits, ".", "-", ":", "[", "]".
bool is_host_text(std::string_view text);
// Decimal digits only, 1 to 20 of them.
bool is_digits(std::string_view text);

struct StreamEntry {
    std::string title, app, stream;
};

// What a layout file sets; keys absent or of another type keep these defaults.
struct Layout {
    std::string host = "127.0.0.1";
    std::uint64_t port = 8080;
    std::uint64_t width = 1280;
    std::uint64_t height = 720;
    std::uint64_t shifttime = 30;
    std::uint64_t start_time = 0;
    std::uint64_t end_time = 0;
    std::vector<StreamEntry> streams;
};

Layout read_layout(const boost::json::value& doc);

// One <li data-app=".." data-stream="..">title</li> per entry, values escaped (util::escape_markup),
// nothing between.
std::string stream_list(const std::vector<StreamEntry>& streams);

}  // namespace zeri::ws::app
