/*
 * Builds the rows of the setting routes, turns rows into routes with the REST server as their
 * peer, and pages the event lists.
 */
#include "ws/relay_rows.h"

#include "ws/page.h"

namespace zeri::ws {

std::vector<net::Route> entries(std::span<const Route> rows) { return relay::entries(kRest, rows); }

Route setting_read(std::string_view pattern, std::string_view log_target, Texts texts) {
    return Route{.pattern = pattern, .kind = Kind::Data, .texts = texts, .log_target = log_target,
                 .cache = Cache::NoStore};
}

Route setting_save(std::string_view pattern, std::string_view log_target, Texts texts, BodyCheck check) {
    return Route{.method = net::POST,
                 .pattern = pattern,
                 .kind = Kind::Action,
                 .texts = texts,
                 .log_target = log_target,
                 .body = Body::Checked,
                 .check = check,
                 .cache = Cache::NoStore};
}

// The body is taken by value so that its list can be moved out instead of copied.
net::Response paged_events(boost::json::value body, const net::Request& req, const Texts&) {
    auto number = [&](std::string_view key, std::uint16_t fallback) -> std::uint16_t {
        auto value = query_value(req, key);
        // A refused value takes the fallback just like an absent one.
        if (!value || !*value) return fallback;
        return parse_page(**value).value_or(fallback);
    };
    boost::json::array rows;
    if (auto* obj = body.if_object())
        if (auto* list = obj->if_contains("list"); list && list->is_array()) rows = std::move(list->get_array());
    // A given 0 passes through number; filter_by_page then reads it as page 1 or as 20 rows a
    // page.
    return net::reply_json(200, ws::filter_by_page(std::move(rows), number("page", 1), number("count_per_page", 20)));
}

}  // namespace zeri::ws
