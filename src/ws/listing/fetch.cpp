/*
 * Covers the REST side of the joined lists, from the query to the paged reply. read_query stops at
 * the first key that query_value refuses and returns that reply, so a Query exists only when each
 * key was readable. fetch_rows makes one GET, and page_reply wraps the finished rows.
 */
#include "ws/listing/listing.h"

#include "core/json.h"
#include "ws/relay_rows.h"
#include "ws/page.h"

namespace zeri::ws::listing {

std::expected<Query, net::Response> read_query(const net::Request& req, std::initializer_list<std::string_view> keys) {
    Query q;
    for (auto key : keys) {
        auto value = ws::query_value(req, key);
        if (!value) return std::unexpected(std::move(value.error()));
        // An absent key leaves no entry, so Query::has is false for it and Query::number takes its
        // fallback.
        if (*value) q.values.emplace(std::string(key), std::move(**value));
    }
    return q;
}

net::Task<Fetched> fetch_rows(const core::Context& ctx, const std::string& path, std::string_view log_target) {
    relay::Call call{.method = net::GET, .url = ctx.rest_root + path, .log_target = log_target};
    auto answer = co_await relay::send(relay::kRestServer, ctx, std::move(call));
    // The outcome starts as Failed, so the bare returns below report failure; Rows is set only
    // after `list` proved to be an array.
    Fetched out;
    if (!answer) co_return out;
    if (answer->status == 404) {
        out.outcome = Fetched::Outcome::NotFound;
        co_return out;
    }
    if (answer->status != 200) co_return out;
    auto body = json::parse(answer->body);
    if (!body || !body->is_object()) co_return out;
    auto* list = body->get_object().if_contains("list");
    if (!list || !list->is_array()) co_return out;
    out.outcome = Fetched::Outcome::Rows;
    out.rows = std::move(list->get_array());
    co_return out;
}

net::Response page_reply(boost::json::array rows, std::uint16_t page, std::uint16_t size) {
    return net::reply_json(200, filter_by_page(std::move(rows), page, size));
}

}  // namespace zeri::ws::listing
