/*
 * Fetches stored forwards from the configuration server, turns them into engine entries and starts
 * or stops them on the engine. A start by name runs through start_stored_forward: it reads the
 * application, then the forward, converts the record in place and posts it together with the
 * application's connection settings. Callers that already hold the documents can use the adapters
 * and the posting functions directly. Conversion rewrites the stored document, so a field needed
 * in its stored form has to be read before it.
 */
#include "rs/forward/common.h"

#include "core/json.h"
#include "core/values.h"
#include "engine/forward_entry.h"
#include "logger/log.h"
#include "net/url.h"
#include "rs/app/common.h"
#include "rs/relay.h"
#include "util/mask_url.h"
#include "util/names.h"
#include "util/text.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::forward {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

const value* member(const object& d, std::string_view key) { return d.if_contains(key); }

// An absent key and a value that is not a string look the same to the caller.
std::optional<std::string> text(const object& d, std::string_view key) {
    const auto* v = d.if_contains(key);
    return v && v->is_string() ? std::optional<std::string>(v->get_string()) : std::nullopt;
}

}  // namespace

std::string engine_forwards_url(const core::Context& ctx, std::string_view app_name,
                                std::optional<std::string_view> forward_name) {
    // engine_root has to end in a slash, as none is added: app live and forward f1 append
    // v1/applications/live/forwards/f1.
    std::string url = ctx.engine_root + "v1/applications/" + net::encode_segment(app_name) + "/forwards";
    if (forward_name) url += "/" + net::encode_segment(*forward_name);
    return url;
}

net::Task<std::expected<value, std::string>> get_forward_info(const core::Context& ctx, std::string app_name,
                                                              std::string forward_name) {
    Call request{
        .method = net::GET,
        .url = config_app_url(ctx, app_name, "forwards/" + net::encode_segment(forward_name)),
        .body = std::nullopt,
        .log_target = kLogTarget,
    };
    auto answer = co_await relay::send(relay::kConfigServer, ctx, std::move(request));
    // Only a 404 says that the forward is missing; no answer, another status and an unreadable
    // body all count as internal errors.
    if (!answer) co_return std::unexpected(std::string("internal error"));
    if (answer->status == 404) co_return std::unexpected(std::string("the forward is not exist"));
    if (answer->status != 200) co_return std::unexpected(std::string("internal error,get forward info failed"));
    auto body = json::parse(answer->body);
    if (!body) co_return std::unexpected(std::string("internal error,get forward info failed"));
    // A 200 whose body is not an object is treated like one without `data`: a success holding
    // null, not an error.
    const auto* data = body->is_object() ? member(body->get_object(), "data") : nullptr;
    co_return data ? *data : value(nullptr);
}

net::Task<std::expected<value, std::string>> get_forward_info_list(const core::Context& ctx, std::string app_name,
                                                                   std::string stream_name) {
    constexpr std::string_view kFailed = "get forward list failed,internal error";
    Call request{
        .method = net::GET,
        .url = config_app_url(ctx, app_name, "forwards?stream_name=" + net::encode_query_value(stream_name)),
        .body = std::nullopt,
        .log_target = kLogTarget,
    };
    auto answer = co_await relay::send(relay::kConfigServer, ctx, std::move(request));
    if (!answer) co_return std::unexpected(std::string(kFailed));
    // A 404 is a normal empty result here, while get_forward_info reports it as an error.
    if (answer->status == 404) co_return value(array{});
    if (answer->status != 200) co_return std::unexpected(std::string(kFailed));
    auto body = json::parse(answer->body);
    if (!body) co_return std::unexpected(std::string(kFailed));
    const auto* list = body->is_object() ? member(body->get_object(), "list") : nullptr;
    // Null is not the same as an empty array to the next step: adapter_forward_list_to_engine
    // returns false for it.
    co_return list ? *list : value(nullptr);
}

bool adapter_forward_to_engine(std::string forward_name, value& doc) {
    if (doc.is_null()) {
        doc.emplace_object()["name"] = std::move(forward_name);
        return true;
    }
    auto* d = doc.if_object();
    // A string, number or array is refused before anything is changed.
    if (!d) return false;
    return engine::to_entry(*d, forward_name, engine::EntryForm::Rest, kLogTarget);
}

bool adapter_forward_list_to_engine(value& list) {
    auto* items = list.if_array();
    if (!items) return false;
    // Kept elements are collected in a second array that replaces the first at the end, so their
    // order stays and the loop's indexes remain those of the fetched list. If the second of three
    // has no name, two remain and the log says position 1.
    array kept;
    kept.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        value& item = (*items)[i];
        // A null element has no name either and is dropped here, so the null case of
        // adapter_forward_to_engine is not reached from a list.
        const auto name = item.is_object() ? text(item.get_object(), "forward_name") : std::nullopt;
        if (!name) {
            ZLOG_ERROR("the stored forward at position {} has no forward name, it is left out", i);
            continue;
        }
        // The name is passed as a copy, so it is still there for the error line.
        if (!adapter_forward_to_engine(*name, item)) {
            ZLOG_ERROR("the stored forward {} cannot be turned into an engine forward, it is left out", *name);
            continue;
        }
        kept.push_back(std::move(item));
    }
    *items = std::move(kept);
    return true;
}

object forward_group(const object& app_doc, std::vector<value> entries) {
    object group;
    const auto* forward = member(app_doc, "forward");
    // A `forward` that is not an object counts as absent, and connection is then sent as null
    // instead of being left out.
    const auto* connection = forward && forward->is_object() ? member(forward->get_object(), "connection") : nullptr;
    group["connection"] = connection ? *connection : value(nullptr);
    array list;
    list.reserve(entries.size());
    for (auto& e : entries) list.push_back(std::move(e));
    group["list"] = std::move(list);
    return group;
}

net::Task<std::uint16_t> post_engine_forwards(core::Context ctx, object app_doc, std::string stream_name,
                                              std::vector<value> entries) {
    // The application in the URL comes from the document's own name, empty when it has none.
    const std::string app = text(app_doc, "name").value_or(std::string{});
    const value group = forward_group(app_doc, std::move(entries));
    // The body carries the group unchanged; masking applies only to the text made for the log.
    Call request{
        .method = net::POST,
        .url = engine_streams_url(ctx, app, stream_name, "/forwards"),
        .body = json::compact(group),
        .log_target = kLogTarget,
        .warn_peer = kEngineServerTypo,
        .info_after_send = json::compact(util::masked_for_log(group)),
    };
    auto answer = co_await relay::send(relay::kEngineServer, ctx, std::move(request));
    // Callers cannot tell an engine that answered 500 from one that did not answer.
    co_return answer ? static_cast<std::uint16_t>(answer->status) : std::uint16_t{500};
}

// The parameters are taken by value, so the coroutine owns them and does not depend on the
// caller's variables.
net::Task<void> let_engine_start_forward(core::Context ctx, object app_doc, std::string stream_name,
                                         std::vector<value> entries) {
    (void)co_await post_engine_forwards(ctx, std::move(app_doc), std::move(stream_name), std::move(entries));
}

net::Task<std::expected<std::uint16_t, StartFailure>> start_stored_forward(const core::Context& context,
                                                                           std::string app_name,
                                                                           std::string forward_name,
                                                                           std::optional<std::string> stream_name,
                                                                           std::string_view log_target) {
    // Read first, so when both the application and the forward are missing the result is NoApp.
    auto app_doc = co_await app::get_app_info(context, app_name);
    if (!app_doc) co_return std::unexpected(StartFailure::NoApp);
    // Each failure of get_forward_info becomes NoForward, a missing answer or a bad status as well
    // as a 404, and its text is dropped.
    auto record = co_await get_forward_info(context, app_name, forward_name);
    if (!record) co_return std::unexpected(StartFailure::NoForward);
    // This has to come before the conversion, which rewrites the record in place. A null record is
    // Invalid here, but when the caller gives a stream name it is converted to an entry with just
    // the name and posted.
    if (!stream_name) {
        const auto* doc = record->if_object();
        stream_name = doc ? text(*doc, "stream_name").value_or(std::string{}) : std::string{};
        if (stream_name->empty()) co_return std::unexpected(StartFailure::Invalid);
    }
    if (!adapter_forward_to_engine(forward_name, *record)) {
        ZLOG_AT(logger::Level::ERROR, log_target, "the stored forward {} cannot be turned into an engine forward",
                forward_name);
        co_return std::unexpected(StartFailure::Invalid);
    }
    std::vector<value> entries;
    entries.push_back(std::move(*record));
    co_return co_await post_engine_forwards(context, std::move(*app_doc), std::move(*stream_name), std::move(entries));
}

// Needs only the two names and no stored record, so it still works once the forward is deleted
// from the configuration server.
net::Task<std::uint16_t> let_engine_stop_forward(core::Context ctx, std::string app_name, std::string forward_name) {
    Call request{
        .method = net::DELETE,
        .url = engine_forwards_url(ctx, app_name, forward_name),
        .body = std::nullopt,
        .log_target = kLogTarget,
        .warn_peer = kEngineServerTypo,
    };
    auto answer = co_await relay::send(relay::kEngineServer, ctx, std::move(request));
    co_return answer ? static_cast<std::uint16_t>(answer->status) : std::uint16_t{500};
}

}  // namespace zeri::rs::forward
