/*
 * Reads, edits and rewrites the virtual live document. A writing route gives edit_vlive a callback
 * that changes the parsed document in memory; the result is saved only if the callback does not
 * refuse, and the function it returned is queued only if the save succeeds. The lookups return
 * pointers into that document, so these are good only while it lives and its arrays are not
 * changed.
 */
#include "cs/vlive/document.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <mutex>
#include <random>

#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {

namespace {

net::Response write_vlive(const boost::json::value& doc, const WritingRoute& route) {
    if (auto written = json::write_file_atomic(zeri::vlive::conf_file(), json::pretty(doc)); !written) {
        ZLOG_AT(logger::Level::ERROR, route.log_target, "{}", written.error());
        return net::reply_message(500, route.write_failed);
    }
    return net::reply_message(200, route.done);
}

}  // namespace

std::expected<boost::json::value, net::Response> read_vlive(std::string_view log_target) {
    auto doc = json::read_document(zeri::vlive::conf_file());
    if (doc) return std::move(*doc);
    if (doc.error().stage == json::DocumentError::Unreadable)
        ZLOG_AT(logger::Level::ERROR, log_target, "meet error when read virtual broadcast config file : {}",
                doc.error().text);
    else
        ZLOG_AT(logger::Level::ERROR, log_target, "meet error when parse virtual broadcast config file : {}",
                doc.error().text);
    return std::unexpected(net::reply_message(500, "internal error"));
}

net::Task<net::Response> edit_vlive(const WritingRoute& route, const Editor& edit) {
    // Fetched before the lock, so that the coroutine has no suspension point while it holds the
    // mutex.
    const auto worker = co_await boost::asio::this_coro::executor;
    // No co_await may be added below: a std::mutex must be unlocked by the thread that locked it,
    // and a coroutine can resume on another one.
    std::lock_guard lock(json::file_mutex(zeri::vlive::conf_file()));
    auto doc = read_vlive(route.log_target);
    if (!doc) co_return std::move(doc.error());
    auto upkeep = edit(*doc);
    // A refusal drops the parsed copy, so whatever `edit` had already changed in it never reaches
    // the file.
    if (!upkeep) co_return std::move(upkeep.error());
    auto reply = write_vlive(*doc, route);
    // Still under the lock, which is what keeps the queue in the order of the writes. Status 200
    // comes only from a successful write, and an empty function is not queued.
    if (reply.status == 200 && *upkeep) zeri::vlive::schedule_upkeep(worker, std::move(*upkeep));
    co_return reply;
}

std::string text_value(const boost::json::object& obj, std::string_view key) {
    const auto* found = obj.if_contains(key);
    return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

std::string text_value(const boost::json::value& v, std::string_view key) {
    const auto* obj = v.if_object();
    return obj ? text_value(*obj, key) : std::string();
}

boost::json::array* channels_of(boost::json::value& doc) {
    auto* obj = doc.if_object();
    if (!obj) return nullptr;
    auto* channels = obj->if_contains("channels");
    return channels ? channels->if_array() : nullptr;
}

bool has_id(const boost::json::value& v, std::string_view id) {
    const auto* obj = v.if_object();
    const auto* found = obj ? obj->if_contains("id") : nullptr;
    return found && found->is_string() && found->get_string() == id;
}

boost::json::object* find_channel(boost::json::array& channels, std::string_view id) {
    // `get_object` needs a value that is an object, which has_id has just established.
    for (auto& channel : channels)
        if (has_id(channel, id)) return &channel.get_object();
    return nullptr;
}

boost::json::object* find_channel(boost::json::value& doc, std::string_view id) {
    auto* channels = channels_of(doc);
    return channels ? find_channel(*channels, id) : nullptr;
}

boost::json::array* channel_plans(boost::json::value& doc, std::string_view channel_id, boost::json::object*& channel) {
    // `channel` is set even when the result is nullptr because `plan` is missing; it is nullptr
    // only when no channel matched.
    channel = find_channel(doc, channel_id);
    auto* plans = channel ? channel->if_contains("plan") : nullptr;
    return plans ? plans->if_array() : nullptr;
}

std::string id_param(const net::Request& req, std::string_view name) { return net::percent_decode(req.param(name)); }

std::expected<std::optional<boost::json::value>, net::Response> body_json(const net::Request& req) {
    auto text = net::text_body(req);
    if (!text) return std::unexpected(std::move(text.error()));
    auto doc = json::parse(*text);
    // Text that is not JSON counts as success with an empty optional, which leaves the reply to
    // the route.
    if (!doc) return std::optional<boost::json::value>();
    return std::optional<boost::json::value>(std::move(*doc));
}

std::string generate_task_id() {
    static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // One generator per thread, seeded on its first use, so concurrent calls share no state and
    // need no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // Both bounds are inclusive, hence the minus one: 62 characters give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // At 1700000000 seconds an id could be "1700000000a7Q"; the three characters allow 62 * 62 *
    // 62 = 238328 endings within one second.
    std::string id = std::to_string(seconds);
    for (int i = 0; i < 3; ++i) id += kAlphabet[pick(random)];
    return id;
}

}  // namespace zeri::cs::vlive
