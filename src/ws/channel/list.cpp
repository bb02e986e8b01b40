/*
 * Joins two fetched lists, an application's streams and a device's channels, into one reply. A
 * channel finds its stream by a name put together from the device id and its own id, and the
 * stream's columns are merged into the channel's row. The query is read and both paths are filled
 * before the first fetch, so a refused request fetches nothing. Narrowing by state, sorting and
 * paging follow in that order on the rows held in memory.
 */
#include "ws/channel/list.h"

#include "logger/log.h"
#include "net/url.h"
#include "ws/relay_rows.h"
#include "ws/listing/listing.h"

namespace zeri::ws::channel {

namespace {

constexpr std::string_view kChannelListTarget = "zeri::ws::channel::list";

// The stream that carries a channel row, or nullptr; rows without a text id have none.
const boost::json::object* stream_of(std::string_view device_id, const boost::json::value& row,
                                     const boost::json::array& streams) {
    const auto* id = listing::text_of(row, "device_id");
    if (!id) return nullptr;
    // Device "34" and channel "7" look for the stream "34_7"; get_channel_list builds the same
    // form when it narrows the stream query.
    const std::string key = std::string(device_id) + "_" + std::string(*id);
    return listing::find_stream(streams, key);
}

}  // namespace

void change_timestamp(boost::json::array& rows) {
    for (auto& row : rows)
        if (auto* obj = row.if_object()) listing::convert_time(*obj, "update_time");
}

void update_state(std::string_view device_id, boost::json::array& rows, const boost::json::array& streams) {
    for (auto& row : rows) {
        auto* obj = row.if_object();
        if (!obj) continue;
        // The mark is set before the merge, so it can not overwrite a state that the stream
        // brings.
        listing::set(*obj, "state", boost::json::string(listing::kNotStart));
        if (const auto* s = stream_of(device_id, row, streams)) listing::merge_stream(*obj, *s);
    }
}

void sort_channel(boost::json::array& rows, std::string_view sort_by, bool ascending) {
    // Any other word leaves the rows in the order they came.
    if (sort_by == "STATE") listing::sort_rows(rows, "state", ascending);
    else if (sort_by == "CHANNEL_ID") listing::sort_rows(rows, "device_id", ascending);
}

net::Task<net::Response> get_channel_list(net::Request& req) {
    auto query = listing::read_query(req, {"channel_id", "state", "page", "count_per_page", "sort_by", "sort_direction"});
    if (!query) co_return std::move(query.error());
    const auto& q = *query;
    const std::string device_id = net::percent_decode(req.param("device_id"));
    const std::string channel_id = q.text("channel_id");

    auto streams_path = ws::fill("v1/apps/{app_name}/streams", req);
    if (!streams_path) co_return std::move(streams_path.error());
    auto channels_path = ws::fill("v1/gb28181/devices/{device_id}/channels", req);
    if (!channels_path) co_return std::move(channels_path.error());
    if (!channel_id.empty()) {
        ws::add_query(*streams_path, "stream_name", device_id + "_" + channel_id);
        ws::add_query(*channels_path, "channel_id", channel_id);
    }

    auto streams = co_await listing::fetch_rows(*req.context, *streams_path, kChannelListTarget);
    // A failed stream fetch does not end the request: with no streams, "online" gives an empty
    // list and "offline" gives each channel that has a text id.
    if (streams.outcome != listing::Fetched::Outcome::Rows) streams.rows.clear();
    ZLOG_AT(logger::Level::INFO, kChannelListTarget, "count of online stream list = {}", streams.rows.size());

    auto channels = co_await listing::fetch_rows(*req.context, *channels_path, kChannelListTarget);
    // Without channels there is nothing to show, so here a failure ends the request, unlike the
    // streams above.
    if (channels.outcome == listing::Fetched::Outcome::Failed)
        co_return net::reply_message(500, "get channel list fail");
    change_timestamp(channels.rows);
    listing::init_state(channels.rows);

    const std::string state = q.text("state");
    boost::json::array rows;
    if (state == "online" || state == "offline") {
        const bool online = state == "online";
        for (auto& row : channels.rows) {
            // A row without a text id can have no stream and would pass for offline; it is left
            // out here, while the unfiltered list below keeps it.
            if (!listing::text_of(row, "device_id")) continue;
            const auto* s = stream_of(device_id, row, streams.rows);
            if ((s != nullptr) != online) continue;
            if (s) listing::merge_stream(row.get_object(), *s);
            rows.push_back(std::move(row));
        }
    } else {
        update_state(device_id, channels.rows, streams.rows);
        rows = std::move(channels.rows);
    }
    // Sorting comes before the page is cut, so that the pages follow one order over the whole
    // list.
    if (auto ask = listing::sort_ask(q)) sort_channel(rows, ask->key, ask->ascending);
    co_return listing::page_reply(std::move(rows), q.number("page", 1), q.number("count_per_page", 20));
}

}  // namespace zeri::ws::channel
