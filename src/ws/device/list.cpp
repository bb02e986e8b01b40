/*
 * Answers the device list query from rows fetched over REST. get_device_list sends device_id and
 * device_ip along in the path, while state, sorting and paging are worked out here on the rows
 * that come back. Paging has to come last, so that a page is cut from the filtered and sorted
 * whole.
 */
#include "ws/device/list.h"

#include "logger/log.h"
#include "ws/relay_rows.h"
#include "ws/listing/listing.h"

namespace zeri::ws::device {

namespace {
constexpr std::string_view kDeviceListTarget = "zeri::ws::device::list";
}  // namespace

std::optional<std::string> format_timestamp(std::uint64_t seconds) { return listing::time_text(seconds); }

void change_timestamp(boost::json::array& rows) {
    for (auto& row : rows)
        if (auto* obj = row.if_object())
            for (auto key : {"latest_heartbeat", "latest_regist", "update_time", "first_regist_time"})
                listing::convert_time(*obj, key);
}

void sort_device(boost::json::array& rows, std::string_view sort_by, bool ascending) {
    std::string_view field;
    // The words are matched exactly; a word other than these three leaves the rows in the order
    // they came.
    if (sort_by == "STATE") field = "state";
    else if (sort_by == "DEVICE_ID") field = "device_id";
    else if (sort_by == "DEVICE_IP") field = "external_ip";  // the address the REST filter matches too
    else return;
    listing::sort_rows(rows, field, ascending);
}

net::Task<net::Response> get_device_list(net::Request& req) {
    auto query = listing::read_query(
        req, {"device_id", "device_ip", "state", "page", "count_per_page", "sort_by", "sort_direction"});
    if (!query) co_return std::move(query.error());
    const auto& q = *query;
    std::string path = "v1/gb28181/devices";
    if (q.text("device_id") != "") ws::add_query(path, "device_id", q.text("device_id"));
    if (q.text("device_ip") != "") ws::add_query(path, "device_ip", q.text("device_ip"));

    auto devices = co_await listing::fetch_rows(*req.context, path, kDeviceListTarget);
    // A fetch that did not give rows counts as no devices: the reply is then paged from an empty
    // array instead of carrying an error.
    if (devices.outcome != listing::Fetched::Outcome::Rows) devices.rows.clear();
    ZLOG_AT(logger::Level::INFO, kDeviceListTarget, "count of online device list = {}", devices.rows.size());

    const std::string state = q.text("state");
    boost::json::array rows;
    // Any other text, such as "" or "ONLINE", filters nothing. While filtering, a row without a
    // text `state` is dropped.
    if (state == "online" || state == "offline") {
        for (auto& row : devices.rows) {
            const auto* s = listing::text_of(row, "state");
            if (s && *s == state) rows.push_back(std::move(row));
        }
    } else {
        rows = std::move(devices.rows);
    }
    change_timestamp(rows);
    if (auto ask = listing::sort_ask(q)) sort_device(rows, ask->key, ask->ascending);
    co_return listing::page_reply(std::move(rows), q.number("page", 1), q.number("count_per_page", 10));
}

}  // namespace zeri::ws::device
