#include "cs/server/output_playback.h"

#include <fmt/format.h>

#include <array>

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

ZLOG_FILE_TARGET()

namespace zeri::cs::server {

using engine::transcode_setting;
using engine::add_srt_listener_mode;
using engine::multicast_bind_host;
using engine::local_bind_of;

namespace {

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

constexpr GuardTexts kPlaybackGuardTexts{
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

// The edge's group: the application's, without the connection's `origin`.
object edge_group(const value& doc, std::string_view app, const boost::json::storage_ptr& sp) {
    object group = group_start(doc, app, sp);
    json::remove_key(group["connection"].as_object(), "origin");
    return group;
}

// The origin's URL of a stream played at the edge: what comes before the stream's name and after
// it. None for a protocol the origin is not asked for, or without an origin host.
struct EdgeUrl {
    std::string before;
    std::string_view after;
};
std::optional<EdgeUrl> edge_url(const value& doc, std::string_view app, std::string_view protocol) {
    const auto host = text_at(doc, {"ingest", "origin", "host"});
    if (!host) return std::nullopt;
    const auto port = core::number_at(doc, {"ingest", "origin", "port"}).value_or(1935);
    const auto origin_app = text_at(doc, {"ingest", "origin", "app"}).value_or(std::string(app));
    if (protocol == "RTMPPLAY") return EdgeUrl{fmt::format("rtmp://{}:{}/{}/", *host, port, origin_app), ""};
    if (protocol == "HLSPLAY") return EdgeUrl{fmt::format("http://{}:{}/{}/", *host, port, origin_app), "/playlist.m3u8"};
    return std::nullopt;
}

object edge_answer(const value& doc, std::string_view app, std::string_view stream, std::string_view protocol,
                   const boost::json::storage_ptr& sp) {
    const auto url = edge_url(doc, app, protocol);
    if (!url) return answer(array(sp), false);
    object entry(sp);
    entry["stream"] = stream;
    entry["url"] = url->before + std::string(stream) + std::string(url->after);
    return one_group(edge_group(doc, app, sp), std::move(entry));
}

// The answer that pulls `source` (an object of the document's `sources`) for a player of it.
object pulled_answer(const value& doc, std::string_view app, const object& source, std::string_view source_type,
                     const boost::json::storage_ptr& sp) {
    object entry(source, sp);
    const auto* name = source.if_contains("source_name");
    entry["stream"] = name && name->is_string() ? std::string_view(name->get_string()) : std::string_view();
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

const array* sources_of(const value& doc) {
    const auto* sources = core::at_path(doc, {"sources"});
    return sources && sources->is_array() ? &sources->get_array() : nullptr;
}

// How the answer of a document depends on the stream: not at all, through the origin's URL of an
// edge, or through the source of that name.
enum class Shape { Fixed, Edge, Pulled };

Shape shape_of(const value& doc) {
    const auto* type = core::at_path(doc, {"source_type"});
    if (!type || !type->is_string()) return Shape::Fixed;
    const auto& name = type->get_string();
    if (name == "WEBRTC" || name == "GB28181" || name == "RTMP_PUSH") return Shape::Fixed;
    if (name == "EDGE") return Shape::Edge;
    if (bool_at(doc, {"ingest", "static"}) != false) return Shape::Fixed;
    return Shape::Pulled;
}

}  // namespace

object play_answer(const value& doc, std::string_view app, std::string_view stream, std::string_view protocol,
                   boost::json::storage_ptr sp) {
    const bool shift = protocol == "SHIFTPLAY";
    switch (shape_of(doc)) {
        case Shape::Edge: return edge_answer(doc, app, stream, protocol, sp);
        case Shape::Pulled: {
            const auto* sources = sources_of(doc);
            auto found = sources ? source::get_source_info(*sources, stream) : std::nullopt;
            if (!found) return answer(array(sp), shift);
            return pulled_answer(doc, app, *found, doc.at("source_type").get_string(), sp);
        }
        case Shape::Fixed: break;
    }
    // Pushed or pulled at start-up, a time shift may wait for the stream; without a type, no player.
    return answer(array(sp), shift && text_at(doc, {"source_type"}));
}

namespace {

std::size_t index_of(const Protocol& p) { return static_cast<std::size_t>(&p - std::begin(kProtocols)); }

// The protocol spelt exactly `word`, or none.
const Protocol* known_protocol(std::string_view word) {
    for (const auto& p : kProtocols)
        if (p.word == word) return &p;
    return nullptr;
}

void print_envelope(std::string& body, const object& data) {
    body = R"({"code":200,"data":)";
    json::compact_to(body, data);
    body += '}';
}

std::string print_reply(const value& doc, std::string_view app, std::string_view stream, std::string_view protocol) {
    core::RequestArena arena;
    std::string body;
    print_envelope(body, play_answer(doc, app, stream, protocol, arena.storage()));
    return body;
}

}  // namespace

PlayReplies::PlayReplies(const value& doc, std::string_view app)
    : doc_(doc), app_(app), fixed_(std::size(kProtocols)), edge_(std::size(kProtocols)) {
    try {
        prepare();
        prepared_ = true;
    } catch (const std::exception&) {
        // Such a document's replies are printed when asked for, and the fault shows there.
        by_source_.clear();
    }
}

void PlayReplies::prepare() {
    core::RequestArena arena;
    const auto sp = arena.storage();
    const Shape shape = shape_of(doc_);
    for (const auto& protocol : kProtocols) {
        const std::size_t i = index_of(protocol);
        if (const auto url = shape == Shape::Edge ? edge_url(doc_, app_, protocol.word) : std::nullopt) {
            // {"sources":[{<group>,"list":[{"stream":<stream>,"url":<before><stream><after>}]}],...}
            AroundStream& around = edge_[i].emplace();
            around.before_stream = R"({"code":200,"data":{"sources":[)";
            json::compact_to(around.before_stream, edge_group(doc_, app_, sp));
            around.before_stream.pop_back();
            around.before_stream += R"(,"list":[{"stream":")";
            around.before_url_stream = R"(","url":")";
            json::escape_to(around.before_url_stream, url->before);
            json::escape_to(around.after, url->after);
            around.after += R"("}]}],"allow_not_exist_stream":true}})";
        } else if (shape == Shape::Pulled) {
            // A pulled application without a source of that name: nothing to pull.
            print_envelope(fixed_[i], answer(array(sp), protocol.word == "SHIFTPLAY"));
        } else {
            fixed_[i] = print_reply(doc_, app_, "", protocol.word);  // the stream plays no part
        }
    }
    if (shape != Shape::Pulled) return;
    const auto* sources = sources_of(doc_);
    if (!sources) return;
    const std::string_view source_type = doc_.at("source_type").get_string();
    // The first source of a name is the one played, as the lookup by name finds it.
    for (const auto& source : *sources) {
        const auto* entry = source.if_object();
        const auto* name = entry ? entry->if_contains("source_name") : nullptr;
        if (!name || !name->is_string() || by_source_.contains(std::string_view(name->get_string()))) continue;
        print_envelope(by_source_[std::string(name->get_string())], pulled_answer(doc_, app_, *entry, source_type, sp));
    }
}

std::string PlayReplies::of(std::string_view stream, std::string_view protocol) const {
    const Protocol* known = known_protocol(protocol);
    if (!prepared_ || !known) return print_reply(doc_, app_, stream, protocol);
    if (auto hit = by_source_.find(stream); hit != by_source_.end()) return hit->second;
    const std::size_t i = index_of(*known);
    if (const auto& around = edge_[i]) {
        std::string body;
        body.reserve(around->before_stream.size() + around->before_url_stream.size() + around->after.size() +
                     4 * stream.size());
        body += around->before_stream;
        json::escape_to(body, stream);
        body += around->before_url_stream;
        json::escape_to(body, stream);
        body += around->after;
        return body;
    }
    return fixed_[i];
}

namespace {

// What one version of the document gives every player: the protocol switches, the security
// settings and the replies. Made once per version, shared by the threads.
struct PlaybackView : common::AppView {
    explicit PlaybackView(const common::AppVersion& version)
        : guard(settings_of(version.doc(), kPlaybackGuardTexts.section)), replies(version.doc(), version.name()) {
        for (const auto& p : kProtocols) verdicts[index_of(p)] = protocol_verdict(version.doc(), p);
    }
    std::array<Verdict, std::size(kProtocols)> verdicts{};
    Settings guard;
    PlayReplies replies;
};

const value kNoPlaybackArgs = object();

}  // namespace

net::Task<net::Response> on_output_playback(net::Request& req) {
    auto info = net::json_body<PlayInfo>(req);
    if (!info) co_return std::move(info.error());
    const std::string_view type = info->type ? std::string_view(*info->type) : std::string_view();

    // Held to the reply: the checks below may wait for the user's backend, and the reply reads the view.
    const auto version = common::APP_CONF_LIST().current(info->app);
    if (!version) co_return net::reply_message(404, "the app is not exist!");
    const PlaybackView& view = version->view<PlaybackView>();

    const Protocol* protocol = protocol_of(type);
    switch (protocol ? view.verdicts[index_of(*protocol)] : Verdict::Unknown) {
        case Verdict::Allowed: break;
        case Verdict::SwitchedOff: co_return net::reply_message(401, "the playback protocol is not supported");
        case Verdict::Unknown:
            ZLOG_WARN("playback protocol is invalid : {}", type);
            co_return net::reply_message(500, "the playback protocol is not supported");
    }

    const Requester who{info->app, info->stream, info->remote_ip, info->args ? *info->args : kNoPlaybackArgs};
    auto refusal = co_await admit(view.guard, who, kPlaybackGuardTexts);
    if (refusal) co_return std::move(*refusal);

    co_return net::reply_text(200, view.replies.of(info->stream, protocol->word), "application/json");
}

}  // namespace zeri::cs::server
