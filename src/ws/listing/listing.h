// What the console's joined lists (streams, forwards, devices, channels) share: their query, the
// REST rows they fetch, the running-stream columns they merge, the sort and the page.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::ws::listing {

inline constexpr std::string_view kNotStart = "NOTSTART";

// The list's own query keys, each read once (a key given twice is the framework's 400).
struct Query {
    std::map<std::string, std::string, std::less<>> values;

    // The value, "" when absent.
    std::string text(std::string_view key) const;
    bool has(std::string_view key) const { return values.contains(key); }
    // An unsigned 16-bit decimal ("+" allowed); absent or unreadable: `fallback`; 0 also takes
    // the fallback, since a page or a page size of 0 has nothing to show.
    std::uint16_t number(std::string_view key, std::uint16_t fallback) const;
};
std::expected<Query, net::Response> read_query(const net::Request& req, std::initializer_list<std::string_view> keys);

// One GET of a REST list: its rows, a 404, or any other failure (no answer, another status, a
// 200 whose body is not JSON or has no `list` array). The three log lines are the forwarder's.
struct Fetched {
    enum class Outcome : std::uint8_t { Rows, NotFound, Failed } outcome = Outcome::Failed;
    boost::json::array rows;
};
net::Task<Fetched> fetch_rows(const core::Context& ctx, const std::string& path, std::string_view log_target);

// Sets `key` in place when the row has it, else appends it.
void set(boost::json::object& row, std::string_view key, boost::json::value v);
// `state` "NOTSTART" on every row that is an object.
void init_state(boost::json::array& rows);
// The text of a row's member, nullptr when the row is no object or the member no text.
const boost::json::string* text_of(const boost::json::value& row, std::string_view key);
// The first stream row whose `stream_name` is the text `name`.
const boost::json::object* find_stream(const boost::json::array& streams, std::string_view name);
// The running stream's columns copied onto a row: `state`, `playback_urls`, `uptime`,
// `recording`, `remote_ip`, `remote_port`, `remaining_milli`, each under its own type rule.
void merge_stream(boost::json::object& row, const boost::json::object& stream);

// Stable sort by one member's text, byte order; a row without that text sorts as "".
void sort_rows(boost::json::array& rows, std::string_view field, bool ascending);
// The sort the query asks for: both `sort_by` and `sort_direction` given, the direction "UP" or
// "DOWN" (any case); the upper-cased key, nullopt when no sort applies.
struct SortAsk {
    std::string key;
    bool ascending = true;
};
std::optional<SortAsk> sort_ask(const Query& q);

// Local "Y-MM-DD HH:MM:SS" of Unix seconds; "" for 0; nullopt for a time without a local date.
std::optional<std::string> time_text(std::uint64_t seconds);
// Replaces a member holding a non-negative integer by its time text, in place; anything else stays.
void convert_time(boost::json::object& row, std::string_view key);

// The paged list reply of the rows (filter_by_page); page and size 0 count as the route's defaults.
net::Response page_reply(boost::json::array rows, std::uint16_t page, std::uint16_t size);

}  // namespace zeri::ws::listing
