// The engine's version, running counters and restart, asked of the engine's own interface.
#include <array>

#include "core/json.h"
#include "logger/log.h"
#include "rs/relay.h"
#include "rs/server/handlers.h"

namespace zeri::rs::server {

namespace {

namespace bj = boost::json;

// Both members are views: the names are literals and the counters are the constexpr arrays below,
// so nothing here owns memory.
struct Group {
    std::string_view name;
    std::span<const std::string_view> counters;
};
constexpr std::array<std::string_view, 4> kStreams{"RtmpPush", "RtmpSource", "UdpSource", "SrtSource"};
constexpr std::array<std::string_view, 4> kPlaybacks{"RtmpPlay", "HlsPlay", "HttpFlvPlay", "RtspPlay"};
constexpr std::array<std::string_view, 3> kForwards{"RtmpForward", "UdpForward", "SrtForward"};
const Group kGroups[] = {{"streams", kStreams}, {"playbacks", kPlaybacks}, {"forwards", kForwards}};

// Boost.JSON may hold an integer as either kind, so both are tested. 5 passes; -1, 5.0, "5" and
// null do not.
bool is_count(const bj::value& v) { return v.is_uint64() || (v.is_int64() && v.as_int64() >= 0); }

std::string engine_url(const core::Context& ctx, std::string_view tail) { return ctx.engine_root + std::string(tail); }

// The engine's answer to a read: the parsed JSON body, or the reply for every other outcome.
net::Task<std::expected<bj::value, net::Response>> ask_engine(const core::Context& ctx, std::string_view tail,
                                                              std::string_view log_target, std::string_view failed,
                                                              std::string_view not_json) {
    Call call{.method = net::GET, .url = engine_url(ctx, tail), .log_target = log_target};
    const auto answer = co_await relay::send(relay::kEngineServer, ctx, std::move(call));
    // This has to come before the parse: answer->body is read only once refusal has found nothing
    // to turn down.
    if (auto refusal = relay::refusal(answer, {.failed = failed})) co_return std::unexpected(std::move(*refusal));
    auto doc = json::parse(answer->body);
    if (!doc) co_return std::unexpected(net::reply_message(500, not_json));
    co_return std::move(*doc);
}

// `data` of an answer that is an object or null; nullptr when it is neither.
bj::value* data_of(bj::value& doc, bj::value& none) {
    // The caller owns `none`, so the returned pointer stays good after this call. A null document
    // and an object without `data` both lead to it, and the normalise functions then turn that
    // null into an object.
    if (doc.is_null()) return &none;
    auto* o = doc.if_object();
    if (!o) return nullptr;
    if (auto* d = o->if_contains("data")) return d;
    return &none;
}

}  // namespace

// Changes `data` in place: null becomes {"ver":""}, {"ver":3} becomes {"ver":""}, and other keys
// stay as they came.
bool normalise_version(bj::value& data) {
    if (data.is_null()) data = bj::object();
    auto* o = data.if_object();
    if (!o) return false;
    const auto* ver = o->if_contains("ver");
    // Copied out first, because `ver` points into the same object that the next statement writes
    // to.
    bj::string text = ver && ver->is_string() ? ver->as_string() : bj::string();
    (*o)["ver"] = std::move(text);
    return true;
}

// Fills gaps in place. {"streams":{"RtmpPush":2,"UdpSource":-1}} keeps RtmpPush at 2, sets the
// other three stream counters to 0 and gains the two absent groups with zeros. After a false
// return `data` may be partly filled, so the caller drops it.
bool normalise_statistic(bj::value& data) {
    if (data.is_null()) data = bj::object();
    auto* o = data.if_object();
    if (!o) return false;
    for (const auto& g : kGroups) {
        // operator[] inserts null for an absent key, so an absent group and a null one take the
        // same path.
        auto& group = (*o)[g.name];
        if (group.is_null()) group = bj::object();
        auto* counters = group.if_object();
        if (!counters) return false;
        for (auto name : g.counters) {
            auto& c = (*counters)[name];
            // An absent counter was just inserted as null, which is_count turns down, so it
            // becomes 0 too.
            if (!is_count(c)) c = 0;
        }
    }
    return true;
}

net::Task<net::Response> get_version(net::Request& req) {
    constexpr std::string_view kNotJson = "get server version failed";
    auto doc = co_await ask_engine(*req.context, "v1/version", "zeri::rs::server::version",
                                   "get server version fail,internal error", kNotJson);
    if (!doc) co_return std::move(doc.error());
    // Declared beside `doc` because `data` may point to either; both must live until the reply is
    // built.
    bj::value none = nullptr;
    auto* data = data_of(*doc, none);
    // An answer of another shape carries no version to show.
    if (!data || !normalise_version(*data)) co_return net::reply_message(500, kNotJson);
    co_return net::reply_data(*data);
}

net::Task<net::Response> get_statistic(net::Request& req) {
    constexpr std::string_view kNotJson = "get statistic of server failed";
    auto doc = co_await ask_engine(*req.context, "v1/status", "zeri::rs::server::statistic",
                                   "get data of statistic failed,internal error", kNotJson);
    if (!doc) co_return std::move(doc.error());
    bj::value none = nullptr;
    auto* data = data_of(*doc, none);
    if (!data || !normalise_statistic(*data)) co_return net::reply_message(500, kNotJson);
    co_return net::reply_data(*data);
}

net::Task<net::Response> restart(net::Request& req) {
    Call call{.method = net::PUT,
              .url = engine_url(*req.context, "v1/control/restart"),
              .body = std::string(R"({"value":true})"),
              .log_target = "zeri::rs::server::restart"};
    const auto answer = co_await relay::send(relay::kEngineServer, *req.context, std::move(call));
    // The answer's body is not read: whatever refusal lets through counts as a successful restart.
    if (auto refusal = relay::refusal(answer, {.failed = "server restart fail,internal error"})) co_return std::move(*refusal);
    co_return net::reply_message(200, "server restart success!");
}

}  // namespace zeri::rs::server
