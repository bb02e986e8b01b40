#include "engine/forward_entry.h"

#include <array>

#include "core/json.h"
#include "core/values.h"
#include "logger/log.h"
#include "util/ascii.h"
#include "util/text.h"

// Logged as the configuration server's forwards, which these entries describe.
ZLOG_TARGET("zeri::cs::forward::common")

namespace zeri::engine {

namespace {

using boost::json::object;

constexpr std::array<std::string_view, 3> kSrtParams{"latency", "sndbuf", "fc"};

const boost::json::value* member(const object& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->value();
}

std::optional<std::string> text(const object& d, std::string_view key) {
    const auto* v = member(d, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::uint64_t> number(const object& d, std::string_view key) {
    const auto* v = member(d, key);
    return v ? core::number_of(*v) : std::nullopt;
}

bool ssl_on(const object& d) {
    const auto* v = member(d, "ssl");
    return v && v->is_bool() && v->get_bool();
}

// The protocol of a document that can be described to the engine; nullopt for one written by
// hand without the texts and numbers its protocol needs (it is left out, the rest goes on).
std::optional<Protocol> convertible(const object& d) {
    if (!text(d, "stream_name")) return std::nullopt;
    auto word = text(d, "protocol");
    if (!word) return std::nullopt;
    const Protocol p = protocol_of(*word);
    switch (p) {
        case Protocol::Udp:
        case Protocol::SrtCaller:
        case Protocol::SrtListener:
            if (!text(d, "host") || !number(d, "port")) return std::nullopt;
            break;
        case Protocol::Rtmp:
            if (const auto* url = member(d, "url"); url && !url->is_string()) return std::nullopt;
            break;
        case Protocol::Other:
            break;
    }
    return p;
}

std::string udp_url(const object& d) { return fmt::format("udp://{}:{}", *text(d, "host"), *number(d, "port")); }

struct SrtUrl {
    std::string url;
    std::vector<std::string_view> params;  // the option keys it took
};

SrtUrl srt_url(const object& d, Protocol p) {
    SrtUrl out{fmt::format("srt://{}:{}?mode={}", *text(d, "host"), *number(d, "port"),
                           p == Protocol::SrtCaller ? "caller" : "listener"),
               {}};
    for (auto key : kSrtParams) {
        if (auto n = number(d, key)) {
            out.url += fmt::format("&{}={}", key, *n);
            out.params.push_back(key);
        }
    }
    return out;
}

// The RTMP target, over TLS when `ssl` is true; nullopt when the document has no url.
std::optional<std::string> rtmp_url(const object& d, std::string_view forward_name) {
    auto url = text(d, "url");
    if (!url || !ssl_on(d)) return url;
    if (auto tls = rtmps_url(*url)) return tls;
    // the URL itself may carry credentials: name the forward only
    ZLOG_WARN("the url of forward {} is not an rtmp url, it is passed on without rtmps", forward_name);
    return url;
}

std::optional<std::string> local_bind_ip(const object& d) {
    auto ip = text(d, "bind_local_ip");
    if (!ip || ip->empty()) return std::nullopt;
    return ip;
}

object local_bind(std::string ip) {
    object lb;
    lb.emplace("host", std::move(ip));
    lb.emplace("port", 0);
    return lb;
}

}  // namespace

// Key order follows from set and remove.
bool to_feed_entry(object& d, const std::string& name) {
    const auto p = convertible(d);
    if (!p) return false;
    const std::string stream = *text(d, "stream_name");
    d["name"] = name;
    d["stream"] = stream;
    json::remove_key(d, "app_name");
    json::remove_key(d, "stream_name");
    switch (*p) {
        case Protocol::Udp:
            d["url"] = udp_url(d);
            json::remove_key(d, "host");
            json::remove_key(d, "port");
            if (auto ip = local_bind_ip(d)) {
                d["local_bind"] = local_bind(std::move(*ip));
                json::remove_key(d, "bind_local_ip");
            }
            if (!number(d, "send_buf_size")) d["send_buf_size"] = kDefaultSendBufSize;
            break;
        case Protocol::Rtmp:
            if (ssl_on(d)) {
                if (auto url = rtmp_url(d, name)) d["url"] = std::move(*url);
                json::remove_key(d, "ssl");
            }
            break;
        case Protocol::SrtCaller:
        case Protocol::SrtListener: {
            auto srt = srt_url(d, *p);
            json::remove_key(d, "host");
            json::remove_key(d, "port");
            for (auto key : srt.params) json::remove_key(d, key);
            d["url"] = std::move(srt.url);
            break;
        }
        case Protocol::Other:
            break;
    }
    json::remove_key(d, "protocol");
    return true;
}

namespace {

// The publish form: a fresh object of the engine's keys only.
std::optional<object> to_publish_entry(const object& f) {
    const auto p = convertible(f);
    auto name = text(f, "forward_name");
    if (!p || !name) return std::nullopt;
    object e;
    e.emplace("name", *name);
    e.emplace("stream", *text(f, "stream_name"));
    switch (*p) {
        case Protocol::Udp:
            e.emplace("url", udp_url(f));
            if (auto ip = local_bind_ip(f)) e.emplace("local_bind", local_bind(std::move(*ip)));
            e.emplace("send_buf_size", number(f, "send_buf_size").value_or(kDefaultSendBufSize));
            break;
        case Protocol::Rtmp:
            if (auto url = rtmp_url(f, *name)) e.emplace("url", std::move(*url));
            break;
        case Protocol::SrtCaller:
        case Protocol::SrtListener:
            e.emplace("url", srt_url(f, *p).url);
            break;
        case Protocol::Other:
            break;
    }
    return e;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && util::iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Protocol protocol_of(std::string_view text) {
    const std::string word = util::to_upper(text);
    if (word == "UDP") return Protocol::Udp;
    if (word == "RTMP") return Protocol::Rtmp;
    if (word == "SRTCALLER") return Protocol::SrtCaller;
    if (word == "SRTLISTENER") return Protocol::SrtListener;
    return Protocol::Other;
}

std::optional<std::string> rtmps_url(std::string_view url) {
    constexpr std::string_view kRtmp = "rtmp://";
    if (starts_with_nocase(url, "rtmps://")) return std::string(url);
    if (starts_with_nocase(url, kRtmp)) return fmt::format("rtmps://{}", url.substr(kRtmp.size()));
    return std::nullopt;
}

std::vector<object> filter_forward_list(const boost::json::array& forwards, std::string_view stream_name) {
    std::vector<object> out;
    for (const auto& el : forwards) {
        const auto* f = el.if_object();
        if (!f) continue;
        auto stream = text(*f, "stream_name");
        if (!stream || *stream != stream_name) continue;
        if (auto e = to_publish_entry(*f)) out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace zeri::engine
