/*
 * Answers the console's forward list by joining two REST lists, forwards and their instances, on
 * forward and stream name. The handler builds both paths before the first call, so a refused
 * parameter means nothing is sent. The instance state is merged into the forward rows before
 * sorting, because a sort by STATE reads the merged value, and paging comes last. Failing to get
 * the forwards ends the request; failing to get the instances does not.
 */
#include "ws/forward/list.h"

#include "logger/log.h"
#include "util/text.h"
#include "ws/relay_rows.h"
#include "ws/listing/listing.h"

namespace zeri::ws::forward {

namespace {

constexpr std::string_view kForwardListTarget = "zeri::ws::forward::list";

// The view points into `row`, so it must not outlive a change to that row.
std::string_view text_or_empty(const boost::json::value& row, std::string_view key) {
    const auto* t = listing::text_of(row, key);
    return t ? std::string_view(*t) : std::string_view();
}

}  // namespace

void update_state(boost::json::array& forwards, const boost::json::array& instances) {
    for (auto& row : forwards) {
        auto* obj = row.if_object();
        if (!obj) continue;
        listing::set(*obj, "state", boost::json::string(listing::kNotStart));
        // Copied, since adding a member to the row below can move its storage and leave views
        // dangling.
        const std::string name(text_or_empty(row, "forward_name"));
        const std::string stream(text_or_empty(row, "stream_name"));
        for (const auto& inst : instances) {
            const auto* n = listing::text_of(inst, "forward_name");
            const auto* s = listing::text_of(inst, "stream_name");
            if (!n || !s || *n != name || *s != stream) continue;
            const auto& i = inst.get_object();
            // A match without a text `state` keeps the state set so far.
            if (const auto* st = i.if_contains("state"); st && st->is_string()) listing::set(*obj, "state", *st);
            const auto* count = i.if_contains("instances");
            // A missing, negative or non-integer count becomes 0: 3 stays 3, while -1 and 2.5 give
            // 0.
            const bool ok = count && (count->is_uint64() || (count->is_int64() && count->get_int64() >= 0));
            listing::set(*obj, "instances", ok ? *count : boost::json::value(0));
        }
    }
}

// Words are matched exactly. An unknown word, or "URL" with a protocol such as "UDP", leaves the
// rows in the order they came.
void sort_forward(boost::json::array& rows, std::string_view sort_by, bool ascending, std::string_view upper_protocol) {
    std::string_view field;
    if (sort_by == "URL" && upper_protocol == "RTMP") field = "url";
    else if (sort_by == "STATE") field = "state";
    else if (sort_by == "STREAM_NAME") field = "stream_name";
    else if (sort_by == "FORWARD_NAME") field = "forward_name";
    else return;
    listing::sort_rows(rows, field, ascending);
}

net::Task<net::Response> get_forward_list(net::Request& req) {
    auto query = listing::read_query(
        req, {"stream_name", "protocol", "target_host", "page", "count_per_page", "sort_by", "sort_direction"});
    if (!query) co_return std::move(query.error());
    const auto& q = *query;
    const std::string protocol = util::to_upper(q.text("protocol"));

    auto forwards_path = ws::fill("v1/apps/{app_name}/forwards", req);
    if (!forwards_path) co_return std::move(forwards_path.error());
    auto instances_path = ws::fill("v1/apps/{app_name}/forwardInstances", req);
    if (!instances_path) co_return std::move(instances_path.error());
    // Both paths get the same filters, so the two lists cover the same selection; the pointers let
    // the loop extend each path in place.
    for (auto* path : {&*forwards_path, &*instances_path}) {
        ws::add_query(*path, "protocol", protocol);
        if (q.text("stream_name") != "") ws::add_query(*path, "stream_name", q.text("stream_name"));
        if (q.text("target_host") != "") ws::add_query(*path, "target_host", q.text("target_host"));
    }

    auto forwards = co_await listing::fetch_rows(*req.context, *forwards_path, kForwardListTarget);
    if (forwards.outcome == listing::Fetched::Outcome::Failed) co_return net::reply_message(500, "get forward list fail");
    ZLOG_AT(logger::Level::INFO, kForwardListTarget, "count of forward list = {}", forwards.rows.size());

    auto instances = co_await listing::fetch_rows(*req.context, *instances_path, kForwardListTarget);
    // Without usable instances the list is still answered, with each forward object left at the
    // not-started mark.
    if (instances.outcome != listing::Fetched::Outcome::Rows) instances.rows.clear();
    ZLOG_AT(logger::Level::INFO, kForwardListTarget, "count of forward instance list = {}", instances.rows.size());

    update_state(forwards.rows, instances.rows);
    if (auto ask = listing::sort_ask(q)) sort_forward(forwards.rows, ask->key, ask->ascending, protocol);
    co_return listing::page_reply(std::move(forwards.rows), q.number("page", 1), q.number("count_per_page", 20));
}

}  // namespace zeri::ws::forward
