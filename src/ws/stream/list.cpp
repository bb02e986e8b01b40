/*
 * Builds the stream list from two REST lists, running streams and configured sources.
 * get_stream_list reads the query, fetches the streams, and then either lists them as they are or
 * fetches the sources and matches the two by name. The source type and the state choose the
 * branch. Sorting and paging come last, on the finished rows, because the state column may be
 * filled in by the join.
 */
#include "ws/stream/list.h"

#include "logger/log.h"
#include "util/text.h"
#include "ws/relay_rows.h"
#include "ws/listing/listing.h"

namespace zeri::ws::stream {

namespace {

constexpr std::string_view kStreamListTarget = "zeri::ws::stream::list";

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (word == w) return true;
    return false;
}

// Stream-only applications: what runs is all there is to list.
bool lists_streams_only(std::string_view upper_type) {
    // Not the same set as in is_push_type: EDGE is here and not there, GB28181 the other way
    // round. The words must be upper case already.
    return one_of(upper_type, {"EDGE", "WEBRTC", "RTMP_PUSH", "RTSP_PUSH"});
}

}  // namespace

bool is_push_type(std::string_view upper_type) {
    return one_of(upper_type, {"WEBRTC", "GB28181", "RTMP_PUSH", "RTSP_PUSH"});
}

// Works in place and skips rows that are no object or have no text `stream_name`, leaving them as
// they were.
void change_stream_name_to_source_name(boost::json::array& rows) {
    for (auto& row : rows) {
        auto* obj = row.if_object();
        if (!obj) continue;
        auto it = obj->find("stream_name");
        if (it == obj->end() || !it->value().is_string()) continue;
        // A copy, because adding a member to the object may move its storage and leave a reference
        // to the old text dangling.
        boost::json::string name = it->value().get_string();
        listing::set(*obj, "source_name", std::move(name));
        // erase moves the last member, the new `source_name`, into the gap
        obj->erase(obj->find("stream_name"));
    }
}

// The default state goes in before the match, so a source without a running stream, or without a
// name, keeps it, while merge_stream runs after it and can replace it.
void update_state(boost::json::array& sources, const boost::json::array& streams) {
    for (auto& row : sources) {
        auto* obj = row.if_object();
        if (!obj) continue;
        listing::set(*obj, "state", boost::json::string(listing::kNotStart));
        const auto* name = listing::text_of(row, "source_name");
        if (!name) continue;
        if (const auto* s = listing::find_stream(streams, *name)) listing::merge_stream(*obj, *s);
    }
}

// The allowed keys depend on the type: URL sorts by `url` for an empty type, but for WEBRTC it
// returns with the order untouched. STATE works for both.
void sort_stream(boost::json::array& rows, std::string_view sort_by, bool ascending, std::string_view upper_type) {
    const bool push = is_push_type(upper_type);
    std::string_view field;
    if (sort_by == "URL" && !push) field = "url";
    else if (sort_by == "STATE") field = "state";
    else if (sort_by == "STREAM_NAME" && push) field = "stream_name";
    else if (sort_by == "SOURCE_NAME" && !push) field = "source_name";
    else return;
    listing::sort_rows(rows, field, ascending);
}

net::Task<net::Response> get_stream_list(net::Request& req) {
    auto query = listing::read_query(req, {"stream_name", "source_type", "source_url", "state", "page",
                                           "count_per_page", "sort_by", "sort_direction"});
    if (!query) co_return std::move(query.error());
    const auto& q = *query;
    const std::string type = util::to_upper(q.text("source_type"));
    const std::string name = q.text("stream_name");
    const std::string url = q.text("source_url");
    const std::string state = q.text("state");

    auto streams_path = ws::fill("v1/apps/{app_name}/streams", req);
    if (!streams_path) co_return std::move(streams_path.error());
    auto sources_path = ws::fill("v1/apps/{app_name}/sources", req);
    if (!sources_path) co_return std::move(sources_path.error());
    if (!name.empty()) ws::add_query(*streams_path, "stream_name", name);
    // The streams request filters push types by the sender's `remote_ip`, others by `source_url`;
    // the sources request below uses `source_url` for both.
    if (!url.empty()) ws::add_query(*streams_path, is_push_type(type) ? "remote_ip" : "source_url", url);
    if (!name.empty()) ws::add_query(*sources_path, "source_name", name);
    if (!url.empty()) ws::add_query(*sources_path, "source_url", url);

    auto streams = co_await listing::fetch_rows(*req.context, *streams_path, kStreamListTarget);
    // Without a usable stream answer the list goes on as if nothing were running, so sources can
    // still be shown.
    if (streams.outcome != listing::Fetched::Outcome::Rows) streams.rows.clear();
    ZLOG_AT(logger::Level::INFO, kStreamListTarget, "count of online stream list = {}", streams.rows.size());

    boost::json::array rows;
    // Tested before the state, which therefore plays no part for these types.
    if (lists_streams_only(type)) {
        rows = std::move(streams.rows);
    } else if (state == "online") {
        rows = std::move(streams.rows);
        // Gives online rows the same name column as the source rows of the other two branches.
        change_stream_name_to_source_name(rows);
    } else {
        auto sources = co_await listing::fetch_rows(*req.context, *sources_path, kStreamListTarget);
        // Unlike the streams, the sources are the base of this list, so a failed fetch ends the
        // request.
        if (sources.outcome == listing::Fetched::Outcome::Failed)
            co_return net::reply_message(500, "get stream list fail");
        if (state == "offline") {
            listing::init_state(sources.rows);
            for (auto& row : sources.rows) {
                const auto* source = listing::text_of(row, "source_name");
                // `source` points into the row, so the row is moved out only after the lookup has
                // used the name.
                if (source && !listing::find_stream(streams.rows, *source)) rows.push_back(std::move(row));
            }
        } else {
            // Reached for an empty state as well as for a word other than `online` and `offline`:
            // the sources are listed whether running or not.
            update_state(sources.rows, streams.rows);
            rows = std::move(sources.rows);
        }
    }

    if (auto ask = listing::sort_ask(q)) sort_stream(rows, ask->key, ask->ascending, type);
    co_return listing::page_reply(std::move(rows), q.number("page", 1), q.number("count_per_page", 20));
}

}  // namespace zeri::ws::stream
