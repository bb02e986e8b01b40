/*
 * Builds the configuration the streaming engine gets when it reports its start. on_startup loads
 * engine.json and server.json, which are both required, and adds WebRTC when its file is complete
 * and enabled. It then reshapes the engine document step by step: the rest entry, the upload URL,
 * the proxy settings, and the stream groups, forwards and time-shift entries of the configured
 * applications. The helpers work on one document held in memory, and the files are not written. An
 * error in a required part ends in a 500, with the reason in the log.
 */
#include "cs/server/startup.h"

#include "common/registry.h"
#include "core/json.h"
#include "core/values.h"
#include "cs/app/common.h"
#include "cs/forward/feed.h"
#include "cs/server/document.h"
#include "cs/source/common.h"
#include "engine/stream_group.h"
#include "logger/log.h"
#include "util/mask_url.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::server {

using engine::build_engine_stream_group;
using engine::StreamGroupVariant;
using engine::build_engine_forward_group;
using engine::engine_record_path;

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using core::bool_at;
using core::number_at;
using core::text_at;

// Goes out as retain_secs for an application whose `nvr.time_window` yields no number.
constexpr std::uint64_t kDefaultTimeWindow = 7200;
// Used for pushed applications alone; pulled ones get their path from engine_record_path.
constexpr std::string_view kDefaultRecordBase = "/usr/local/nvr";

// Reads one file of conf/ the way both start-up readers do.
std::expected<value, std::string> read_conf(std::string_view name) {
    const auto path = conf_file(name);
    if (auto ec = status_error(path)) {
        ZLOG_ERROR("{}", ec.message());
        return std::unexpected(ec.message());
    }
    auto doc = json::read_document(path);
    if (!doc) return std::unexpected(std::move(doc.error().text));
    return std::move(*doc);
}

std::string host_port_text(const std::string& host, std::uint64_t port) { return host + ":" + std::to_string(port); }

object shift_entry(const value& doc, std::string path) {
    object e;
    e["retain_secs"] = number_at(doc, {"nvr", "time_window"}).value_or(kDefaultTimeWindow);
    e["path"] = std::move(path);
    return e;
}

// Comparing the optional with true makes a missing switch count as off.
bool nvr_enabled(const value& doc) { return bool_at(doc, {"nvr", "enable"}) == true; }

std::string app_name_of(const value& doc) { return text_at(doc, {"name"}).value_or(""); }

// Totals for the closing log line; they are not part of the reply.
struct Counts {
    std::size_t stream_groups = 0, streams = 0, forward_groups = 0, forwards = 0;
};

// The statically pulled applications: stream group, forward group, time-shift entry each.
std::expected<void, std::string> add_pulled_apps(array& sources, array& forwards, object& shift, Counts& counts) {
    for (auto& app : app::get_static_pull_app_list()) {
        const auto* doc = app.if_object();
        if (!doc) continue;
        const auto name = app_name_of(app);
        // The result has three outcomes: an error ends the whole start-up, an empty optional skips
        // just the stream group, and a value is added. In the second case the application can
        // still get its forwards and its time-shift entry.
        auto group = build_engine_stream_group(*doc, source::get_source_list(name),
                                               StreamGroupVariant::Startup);
        if (!group) return std::unexpected(fmt::format("application {} : {}", name, group.error()));
        if (*group) {
            // The streams are counted before the group is moved into `sources`.
            counts.streams += (**group).at("list").as_array().size();
            ++counts.stream_groups;
            sources.emplace_back(std::move(**group));
        }
        if (auto entries = forward::get_forward_entries(name); !entries.empty()) {
            // Counted here because the entries are moved away two lines below.
            counts.forwards += entries.size();
            ++counts.forward_groups;
            forwards.emplace_back(build_engine_forward_group(*doc, std::move(entries), name));
        }
        if (nvr_enabled(app)) shift[name] = shift_entry(app, engine_record_path(app, name));
    }
    return {};
}

// Pushed applications keep their record path as written, a trailing "/" included.
void add_pushed_apps(object& shift) {
    for (auto& app : app::get_push_app_list()) {
        if (!nvr_enabled(app)) continue;
        const auto name = app_name_of(app);
        // With a base of `/data/` and the name `cam`, the entry's path becomes `/data//cam`;
        // without a configured path it is `/usr/local/nvr/cam`.
        const auto base = text_at(app, {"record", "path"}).value_or(std::string(kDefaultRecordBase));
        shift[name] = shift_entry(app, base + "/" + name);
    }
}

// `cloud_upload` is ours; the engine only gets the URL, and only when uploading is on.
void move_cloud_upload(object& d) {
    auto it = d.find("cloud_upload");
    if (it == d.end() || !it->value().is_object()) return;
    // A copy, because adding `upload_url` to `d` may move its elements and leave the iterator and
    // references into it dangling. The section is later removed by key for the same reason.
    const value cloud = it->value();
    if (bool_at(cloud, {"enable"}) == true) {
        if (auto url = text_at(cloud, {"url"}); url && !url->empty()) d["upload_url"] = *url;
    }
    json::remove_key(d, "cloud_upload");
}

// Sets the proxy keys one by one, so other keys already under `http_stream.forward` stay. It fails
// when something on that path is in the way and cannot take a key.
std::expected<void, std::string> set_proxy(object& d, std::string_view vod_base_url) {
    const auto proxy = get_proxy_info(vod_base_url);
    for (const auto& kv : proxy) {
        if (!json::set_path(d, {"http_stream", "forward", kv.key()}, kv.value()))
            return std::unexpected("the http_stream setting of the engine is not an object");
    }
    return {};
}

net::Response internal_error() { return net::reply_message(500, "internal error"); }

}  // namespace

// Returns the engine document without `servers.rtsp`. A missing or null `servers` is accepted,
// since on_startup creates it when it sets the rest entry. Any other value that is not an object
// is refused here, because on_startup later treats `servers` as one.
std::expected<boost::json::object, std::string> get_engine_info() {
    auto doc = read_conf("engine.json");
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto* d = doc->if_object();
    if (!d) return std::unexpected("the engine config is not a JSON object");
    if (auto it = d->find("servers"); it != d->end()) {
        if (auto* servers = it->value().if_object())
            json::remove_key(*servers, "rtsp");
        else if (!it->value().is_null())
            return std::unexpected("the servers of the engine config is not an object");
    }
    return std::move(*d);
}

std::expected<boost::json::value, std::string> get_server_setting() { return read_conf("server.json"); }

// An empty result means that the engine starts without WebRTC; it does not fail the start-up. This
// covers a missing or broken file, a missing or false switch, and a missing host or port.
std::optional<boost::json::object> get_webrtc_info() {
    const auto path = conf_file("webrtc.json");
    if (status_error(path)) {
        ZLOG_WARN("the config file for webrtc is missing");
        return std::nullopt;
    }
    auto doc = json::read_document(path);
    if (!doc) {
        if (doc.error().stage == json::DocumentError::Unreadable)
            ZLOG_WARN("meet exception when read setting for webrtc");
        else
            ZLOG_WARN("meet exception when try to parse the config file for webrtc");
        return std::nullopt;
    }
    const auto enable = bool_at(*doc, {"enable"});
    if (!enable) {
        ZLOG_WARN("the property 'enable' is missing,skip it");
        return std::nullopt;
    }
    if (!*enable) return std::nullopt;
    const auto signal_host = text_at(*doc, {"signal", "host"});
    const auto signal_port = number_at(*doc, {"signal", "port"});
    const auto media_host = text_at(*doc, {"media", "host"});
    const auto media_port = number_at(*doc, {"media", "port"});
    if (!signal_host || !signal_port || !media_host || !media_port) return std::nullopt;

    object w;
    // Host and port are joined into one text: `media1` and 8000 become `media1:8000`.
    w["rest_listen"] = host_port_text(*signal_host, *signal_port);
    w["stream_listen"] = host_port_text(*media_host, *media_port);
    if (auto external = text_at(*doc, {"media", "external_host"})) {
        // The engine's key takes a list, so the single external host is wrapped in an array.
        array ips;
        ips.emplace_back(*external);
        w["external_ips"] = std::move(ips);
    }
    w["use_embed_demo"] = bool_at(*doc, {"use_embed_demo"}).value_or(true);
    const bool embed_cert = bool_at(*doc, {"use_embed_cert"}).value_or(true);
    w["use_embed_cert"] = embed_cert;
    // The file paths are sent just when the embedded certificate is off; a path that is not set
    // goes out as an empty text.
    if (!embed_cert) {
        object cert;
        cert["public_file"] = text_at(*doc, {"cert_file"}).value_or("");
        cert["private_file"] = text_at(*doc, {"private_key_file"}).value_or("");
        w["cert"] = std::move(cert);
    }
    if (const auto* paths = core::at_path(*doc, {"web_paths"}); paths && paths->is_object()) w["web_paths"] = *paths;
    return w;
}

// Turns the base URL into the host and port the engine forwards to. The base must start with the
// scheme and end with a slash, otherwise the fallback is used; an absent URL arrives as an empty
// text and takes that way too. After the scheme, `vod:9000/` gives `vod:9000`.
std::string proxy_target_addr(std::string_view base) {
    constexpr std::string_view kScheme = "http://";
    constexpr std::string_view kFallback = "127.0.0.1:8082";
    if (!base.starts_with(kScheme) || base.size() <= kScheme.size() || !base.ends_with('/')) return std::string(kFallback);
    // Cuts the 7 characters of the scheme and the final slash. A base of the scheme and one more
    // slash leaves nothing, which the next line catches.
    std::string addr(base.substr(kScheme.size(), base.size() - kScheme.size() - 1));
    if (addr.empty()) return std::string(kFallback);
    if (addr.starts_with("0.0.0.0")) {
        // a wildcard bind is reached through the loopback address
        for (auto at = addr.find("0.0.0.0"); at != std::string::npos; at = addr.find("0.0.0.0", at + 9))
            addr.replace(at, 7, "127.0.0.1");
    }
    // The character before the final slash decides: `vod:/` became `vod:` above and now becomes
    // `vod:8082`. A host without a colon is left without a port.
    if (base[base.size() - 2] == ':') addr += "8082";  // the vod server has no port of its own
    return addr;
}

// Collects one path per VOD application, each with a leading slash, plus one fixed path. set_proxy
// merges the result into the engine document.
boost::json::object get_proxy_info(std::string_view base_url) {
    array paths;
    for (const auto& name : common::VOD_APP_CONF_LIST().names()) paths.emplace_back("/" + name);
    paths.emplace_back("/darar_nvr");
    object proxy;
    proxy["query_key"] = "start_time";
    proxy["paths"] = std::move(paths);
    proxy["target_addr"] = proxy_target_addr(base_url);
    return proxy;
}

net::Task<net::Response> on_startup(net::Request& req) {
    auto engine = get_engine_info();
    if (!engine) {
        ZLOG_ERROR("meet error when parse engine config file : {}", engine.error());
        co_return internal_error();
    }
    auto server = get_server_setting();
    if (!server) {
        ZLOG_ERROR("meet error get engine server setting from server config file : {}", server.error());
        co_return internal_error();
    }
    object& d = *engine;

    const auto* rest = core::at_path(*server, {"engine_server"});
    // An absent `engine_server` is sent as null, so the key is there either way. This call also
    // makes sure that `servers` is an object.
    json::set_path(d, {"servers", "rest"}, rest ? *rest : value(nullptr));
    move_cloud_upload(d);
    if (auto webrtc = get_webrtc_info()) json::set_path(d, {"servers", "webrtc"}, std::move(*webrtc));
    if (auto proxy = set_proxy(d, req.context->streaming_http_base_url.value_or("")); !proxy) {
        ZLOG_ERROR("meet error when build the engine config : {}", proxy.error());
        co_return internal_error();
    }
    // as_object throws on anything but an object, so this relies on the rest entry having been set
    // above.
    json::remove_key(d["servers"].as_object(), "vod");

    // Boost.JSON objects keep insertion order, so these empty values fix the place of the three
    // keys. The assignments after the loops replace the values, and with them anything engine.json
    // held under these names.
    d["sources"] = array();
    d["forwards"] = array();
    d["shift_playback"] = object();
    array sources, forwards;
    object shift;
    Counts counts;
    if (auto pulled = add_pulled_apps(sources, forwards, shift, counts); !pulled) {
        ZLOG_ERROR("meet error when build the stream group of {}", pulled.error());
        co_return internal_error();
    }
    add_pushed_apps(shift);
    // Taken before the move below, which leaves `shift` without its entries.
    const auto shift_count = shift.size();
    d["sources"] = std::move(sources);
    d["forwards"] = std::move(forwards);
    d["shift_playback"] = std::move(shift);

    auto reply = net::reply_data(d);
    ZLOG_INFO("response to Orvane Engine server : {} applications with {} streams, {} forward groups with {} "
              "forwards, {} time-shift entries",
              counts.stream_groups, counts.streams, counts.forward_groups, counts.forwards, shift_count);
    // The guard spares the masking and formatting of the whole document when debug logging is off.
    // The masked copy goes to the log alone; the reply was built from `d` before.
    if (logger::enabled(logger::Level::DEBUG, kLogTarget)) {
        object logged;
        logged["code"] = 200;
        logged["data"] = util::masked_for_log(d);
        ZLOG_DEBUG("response to Orvane Engine server {}", json::pretty(logged));
    }
    co_return reply;
}

}  // namespace zeri::cs::server
