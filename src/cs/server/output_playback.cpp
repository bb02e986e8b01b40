#include "cs/server/output_playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "common/doc_cache.h"
#include "common/registry.h"
#include "core/arena.h"
#include "core/json.h"
#include "core/values.h"
#include "cs/server/security_protect.h"
#include "cs/source/common.h"
#include "engine/stream_group.h"
#include "logger/log.h"
#include "net/extract.h"
#include "util/text.h"
#include "util/text_hash.h"

ZLOG_TARGET("zeri::cs::server::output_playback")

namespace zeri::cs::server::output_playback {

using engine::transcode_setting;
using engine::add_srt_listener_mode;
using engine::multicast_bind_host;
using engine::local_bind_of;

namespace {

namespace sp = security_protect;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using core::bool_at;
using core::text_at;

// The switch each playback protocol needs; a switch that is not a boolean lets it pass.
struct Protocol {
    std::string_view word;
    std::string_view section;  // below `playback`, with its `enable`
    bool nvr;                  // time shift plays the window that the NVR keeps
};
constexpr Protocol kProtocols[] = {
    {"HLSPLAY", "hls", false},     {"HTTPFLVPLAY", "flv", false}, {"RTMPPLAY", "rtmp", false},
    {"WEBRTCPLAY", "webrtc", false}, {"SHIFTPLAY", "hls", true},
};

constexpr sp::GuardTexts kGuardTexts{
    .section = "playback",
    .log_target = kLogTarget,
    .token_warning = "Security Token Authentication Fail! remote ip = {0}",
    .subject = "playback",
    .rejected = "the playback request was rejected by user backend system!",
    .rejected_warning = "the playback request of {0} was rejected by user backend system! status code = {1}",
};

enum class Verdict { Allowed, SwitchedOff, Unknown };

Verdict protocol_verdict(const value& doc, const Protocol& p) {
    if (bool_at(doc, {"playback", p.section, "enable"}) == false) return Verdict::SwitchedOff;
    if (p.nvr && bool_at(doc, {"nvr", "enable"}) == false) return Verdict::SwitchedOff;
    return Verdict::Allowed;
}

// The known protocol that `type` upper-cases to, or none.
const Protocol* protocol_of(std::string_view type) {
    // The engine sends its words in upper case: only another spelling needs upper-casing.
    for (const auto& p : kProtocols)
        if (type == p.word) return &p;
    const util::UpperCased upper(type);
    for (const auto& p : kProtocols)
        if (upper.is(p.word)) return &p;
    return nullptr;
}

object answer(array sources, bool allow_not_exist_stream) {
    object data(2, sources.storage());
    data["sources"] = std::move(sources);
    data["allow_not_exist_stream"] = allow_not_exist_stream;
    return data;
}

object one_group(object group, object entry) {
    const boost::json::storage_ptr sp = group.storage();
    array list(sp);
    list.emplace_back(std::move(entry));
    group["list"] = std::move(list);
    array sources(sp);
    sources.emplace_back(std::move(group));
    return answer(std::move(sources), true);
}

// app, gop and a connection copy that never retries: the engine pulls for players on demand.
object group_start(const value& doc, std::string_view app, const boost::json::storage_ptr& sp) {
    object group(sp);
    group["app"] = app;
    group["gop"] = bool_at(doc, {"ingest", "gop"}).value_or(true);
    const auto* conn = core::at_path(doc, {"ingest", "connection"});
    object connection = conn && conn->is_object() ? object(conn->get_object(), sp) : object(sp);
    connection["max_retries"] = 0;
    group["connection"] = std::move(connection);
    return group;
}

// Inside an existing `local_bind` object; anything else there is replaced.
void set_local_bind(object& entry, std::string_view host) {
    if (!json::set_path(entry, {"local_bind", "host"}, value(host)) || !json::set_path(entry, {"local_bind", "port"}, 0))
        entry["local_bind"] = local_bind_of(host);
}

void mpegts_entry(object& entry, std::string_view app_interface) {
    if (const auto* url = entry.if_contains("url"); url && url->is_string())
        if (auto host = multicast_bind_host(entry, url->get_string(), app_interface)) set_local_bind(entry, *host);
    if (const auto* own = entry.if_contains("multicast_interface"); own && own->is_string())
        json::remove_key(entry, "multicast_interface");
}

object edge_answer(const value& doc, std::string_view app, std::string_view stream, std::string_view protocol,
                   const boost::json::storage_ptr& sp) {
    object group = group_start(doc, app, sp);
    json::remove_key(group["connection"].as_object(), "origin");
    const auto host = text_at(doc, {"ingest", "origin", "host"});
    if (!host) return answer(array(sp), false);
    const auto port = core::number_at(doc, {"ingest", "origin", "port"}).value_or(1935);
    const auto origin_app = text_at(doc, {"ingest", "origin", "app"}).value_or(std::string(app));
    std::string url;
    if (protocol == "RTMPPLAY") url = fmt::format("rtmp://{}:{}/{}/{}", *host, port, origin_app, stream);
    else if (protocol == "HLSPLAY") url = fmt::format("http://{}:{}/{}/{}/playlist.m3u8", *host, port, origin_app, stream);
    else return answer(array(sp), false);
    object entry(sp);
    entry["stream"] = stream;
    entry["url"] = std::move(url);
    return one_group(std::move(group), std::move(entry));
}

object pulled_answer(const value& doc, std::string_view app, std::string_view stream, std::string_view protocol,
                     std::string_view source_type, const boost::json::storage_ptr& sp) {
    const bool shift = protocol == "SHIFTPLAY";
    const auto* sources = core::at_path(doc, {"sources"});
    if (!sources || !sources->is_array()) return answer(array(sp), shift);
    auto found = source::common::get_source_info(sources->get_array(), stream);
    if (!found) return answer(array(sp), shift);
    object entry(std::move(*found), sp);
    entry["stream"] = stream;
    json::remove_key(entry, "source_name");
    if (auto transcode = transcode_setting(doc, sp)) entry["transcode"] = std::move(*transcode);

    object group = group_start(doc, app, sp);
    const std::string kind = util::to_upper(source_type);
    if (kind == "RTSP_PULL") {
        const auto transport = text_at(doc, {"ingest", "transport"}).value_or("tcp");
        group["transport"] = transport;
        entry["transport"] = transport;
    }
    if (kind == "MPEGTS_OVER_UDP") {
        const auto app_interface = text_at(doc, {"ingest", "connection", "multicast_interface"}).value_or("");
        if (!app_interface.empty()) {
            group["local_bind"] = local_bind_of(app_interface);
            json::remove_key(group["connection"].as_object(), "multicast_interface");
        }
        mpegts_entry(entry, app_interface);
    }
    if (kind == "SRT_LISTENER") {
        // A source without a text URL is passed on as stored; the engine reports it.
        if (auto* url = entry.if_contains("url"); url && url->is_string()) {
            std::string listener(url->get_string());
            add_srt_listener_mode(listener);
            *url = listener;
        }
    }
    return one_group(std::move(group), std::move(entry));
}

}  // namespace

object play_answer(const value& doc, std::string_view app, std::string_view stream, std::string_view protocol,
                   boost::json::storage_ptr sp) {
    const bool shift = protocol == "SHIFTPLAY";
    const auto source_type = text_at(doc, {"source_type"});
    if (!source_type) return answer(array(sp), false);
    if (*source_type == "WEBRTC" || *source_type == "GB28181" || *source_type == "RTMP_PUSH")
        return answer(array(sp), shift);
    if (*source_type == "EDGE") return edge_answer(doc, app, stream, protocol, sp);
    if (bool_at(doc, {"ingest", "static"}) != false) return answer(array(sp), shift);
    return pulled_answer(doc, app, stream, protocol, *source_type, sp);
}

namespace {

// Printed answers of one document version by protocol, then stream; at most kStreamLimit streams
// a protocol, past that they are dropped.
constexpr std::size_t kStreamLimit = 1024;
using ByStream = std::unordered_map<std::string, std::string, util::TextHash, std::equal_to<>>;

// What one version of the document gives every player: the protocol switches and the security
// settings, worked out on its first request, and the answers printed so far.
struct Version {
    bool ready = false;
    std::array<Verdict, std::size(kProtocols)> verdicts{};
    sp::Settings guard;
    std::array<ByStream, std::size(kProtocols)> answers;
};

Version& version_of(const std::shared_ptr<const value>& doc, std::string_view app) {
    thread_local common::PerVersion<Version, 256> versions;
    Version& v = versions.of(doc, app);
    if (!v.ready) {
        for (std::size_t i = 0; i < std::size(kProtocols); ++i) v.verdicts[i] = protocol_verdict(*doc, kProtocols[i]);
        v.guard = sp::settings_of(*doc, kGuardTexts.section);
        v.ready = true;
    }
    return v;
}

std::size_t index_of(const Protocol& p) { return static_cast<std::size_t>(&p - std::begin(kProtocols)); }

std::string print_reply(const value& doc, std::string_view app, std::string_view stream, std::string_view protocol) {
    core::RequestArena arena;
    std::string body = R"({"code":200,"data":)";
    json::compact_to(body, play_answer(doc, app, stream, protocol, arena.storage()));
    body += '}';
    return body;
}

std::string cached_reply(Version& v, const value& doc, std::string_view app, std::string_view stream,
                         const Protocol& protocol) {
    auto& by_stream = v.answers[index_of(protocol)];
    if (auto hit = by_stream.find(stream); hit != by_stream.end()) return hit->second;
    if (by_stream.size() >= kStreamLimit) by_stream.clear();
    std::string body = print_reply(doc, app, stream, protocol.word);
    by_stream.emplace(std::string(stream), body);
    return body;
}

const value kNoArgs = object();

}  // namespace

std::string play_reply(const std::shared_ptr<const value>& doc, std::string_view app, std::string_view stream,
                       std::string_view protocol) {
    const auto known = std::find_if(std::begin(kProtocols), std::end(kProtocols),
                                    [&](const Protocol& p) { return p.word == protocol; });
    if (known == std::end(kProtocols)) return print_reply(*doc, app, stream, protocol);
    return cached_reply(version_of(doc, app), *doc, app, stream, *known);
}

net::Task<net::Response> on_output_playback(net::Request& req) {
    auto info = net::json_body<PlayInfo>(req);
    if (!info) co_return std::move(info.error());
    const std::string_view type = info->type ? std::string_view(*info->type) : std::string_view();

    // The version current now, held without a lock for the rest of the request.
    const auto stored = common::APP_CONF_LIST().find(info->app);
    if (!stored) co_return net::reply_message(404, "the app is not exist!");
    // Only until the first suspension: another request on this thread may drop the entry.
    Version* version = &version_of(stored, info->app);

    const Protocol* protocol = protocol_of(type);
    switch (protocol ? version->verdicts[index_of(*protocol)] : Verdict::Unknown) {
        case Verdict::Allowed: break;
        case Verdict::SwitchedOff: co_return net::reply_message(401, "the playback protocol is not supported");
        case Verdict::Unknown:
            ZLOG_WARN("playback protocol is invalid : {}", type);
            co_return net::reply_message(500, "the playback protocol is not supported");
    }

    const sp::Requester who{info->app, info->stream, info->remote_ip, info->args ? *info->args : kNoArgs};
    auto refusal = sp::check(version->guard, who, kGuardTexts);
    if (!refusal && !version->guard.callback_url.empty()) {
        refusal = co_await sp::ask_backend(version->guard.callback_url, who, kGuardTexts);
        version = &version_of(stored, info->app);
    }
    if (refusal) co_return std::move(*refusal);

    co_return net::reply_text(200, cached_reply(*version, *stored, info->app, info->stream, *protocol),
                              "application/json");
}

}  // namespace zeri::cs::server::output_playback
