/*
 * Reads the list query's values and reworks fetched rows into what a joined list shows. init_state
 * belongs before merge_stream, because it overwrites whatever state a row has. The row helpers
 * edit the caller's rows in place and share no state. A member of an unexpected type is passed
 * over rather than raising an error, so one odd row does not spoil the list.
 */
#include "ws/listing/listing.h"

#include <algorithm>
#include <limits>

#include "core/date.h"
#include "util/text.h"
#include "ws/page.h"

namespace zeri::ws::listing {

std::string Query::text(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

std::uint16_t Query::number(std::string_view key, std::uint16_t fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    auto n = ws::parse_page(it->second);
    // With a fallback of 20, "+3" gives 3, while "0", "abc" and "70000" give 20.
    return n && *n != 0 ? *n : fallback;
}

void set(boost::json::object& row, std::string_view key, boost::json::value v) { row.insert_or_assign(key, std::move(v)); }

void init_state(boost::json::array& rows) {
    for (auto& row : rows)
        if (auto* obj = row.if_object()) set(*obj, "state", boost::json::string(kNotStart));
}

const boost::json::string* text_of(const boost::json::value& row, std::string_view key) {
    const auto* obj = row.if_object();
    if (!obj) return nullptr;
    const auto* v = obj->if_contains(key);
    return v ? v->if_string() : nullptr;
}

const boost::json::object* find_stream(const boost::json::array& streams, std::string_view name) {
    for (const auto& s : streams) {
        const auto* n = text_of(s, "stream_name");
        // text_of gives a text only for an object, so get_object holds here.
        if (n && *n == name) return &s.get_object();
    }
    return nullptr;
}

namespace {

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// are tested. A null pointer, a negative number and a double such as 5.0 all fail.
bool non_negative(const boost::json::value* v) {
    return v && (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0));
}

}  // namespace

void merge_stream(boost::json::object& row, const boost::json::object& stream) {
    if (const auto* v = stream.if_contains("state"); v && v->is_string()) set(row, "state", *v);
    // Written in every case, null when the stream has none, whereas a missing state or uptime
    // leaves the row's own value.
    const auto* urls = stream.if_contains("playback_urls");
    set(row, "playback_urls", urls ? *urls : boost::json::value(nullptr));
    if (const auto* v = stream.if_contains("uptime"); non_negative(v)) set(row, "uptime", *v);
    if (const auto* v = stream.if_contains("recording"); v && v->is_bool()) set(row, "recording", *v);
    if (const auto* v = stream.if_contains("remote_ip"); v && v->is_string()) set(row, "remote_ip", *v);
    if (const auto* v = stream.if_contains("remote_port"); non_negative(v)) set(row, "remote_port", *v);
    // Missing or null writes null, a non-negative integer is copied, and anything else leaves the
    // row as it was.
    const auto* left = stream.if_contains("remaining_milli");
    if (!left || left->is_null()) set(row, "remaining_milli", nullptr);
    else if (non_negative(left)) set(row, "remaining_milli", *left);
}

void sort_rows(boost::json::array& rows, std::string_view field, bool ascending) {
    auto key = [field](const boost::json::value& row) -> std::string_view {
        const auto* t = text_of(row, field);
        return t ? std::string_view(*t) : std::string_view();
    };
    // boost::json::array has no stable sort of its own: sort positions, then move the rows
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Descending swaps the operands instead of negating the result, so equal keys still
        // compare as not less and keep their order in both directions.
        return ascending ? key(rows[a]) < key(rows[b]) : key(rows[b]) < key(rows[a]);
    });
    boost::json::array sorted;
    sorted.reserve(rows.size());
    // The moves wait until the sort is done, because the keys compared are views into rows.
    for (auto i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

std::optional<SortAsk> sort_ask(const Query& q) {
    if (!q.has("sort_by") || !q.has("sort_direction")) return std::nullopt;
    const auto direction = util::to_upper(q.text("sort_direction"));
    if (direction != "UP" && direction != "DOWN") return std::nullopt;
    return SortAsk{.key = util::to_upper(q.text("sort_by")), .ascending = direction == "UP"};
}

std::optional<std::string> time_text(std::uint64_t seconds) {
    if (seconds == 0) return std::string();
    // Checked before the cast below, which needs a value that fits time_t.
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return std::nullopt;
    auto text = core::local_date_time_text(static_cast<std::time_t>(seconds));
    if (text.empty()) return std::nullopt;
    return text;
}

void convert_time(boost::json::object& row, std::string_view key) {
    auto* v = row.if_contains(key);
    if (!non_negative(v)) return;
    const std::uint64_t n = v->is_uint64() ? v->get_uint64() : static_cast<std::uint64_t>(v->get_int64());
    // A time without a local date keeps its number; 0 becomes "".
    if (auto text = time_text(n)) *v = boost::json::string(*text);
}

}  // namespace zeri::ws::listing
