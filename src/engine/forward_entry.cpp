/*
 * Turns stored forward documents into the entries the engine uses, mostly by folding host, port
 * and options into one `url`. to_entry rewrites a document in place in the Feed or Rest form,
 * while filter_forward_list builds fresh objects for the forwards of one stream. Both paths call
 * convertible first; the URL helpers rely on it and dereference host and port without a further
 * test. The protocol table serves the lookup by word, and its SRT options also drive the building
 * of the SRT query.
 */
#include "engine/forward_entry.h"

#include <array>

#include "core/json.h"
#include "core/values.h"
#include "logger/log.h"
#include "util/ascii.h"
#include "util/text.h"

// The Feed form is logged as the configuration server's forwards, which its entries describe.
ZLOG_TARGET("zeri::cs::forward::common")

namespace zeri::engine {

namespace {

using boost::json::object;
using boost::json::value;


constexpr Property kHostPort[] = {{"host", PropertyType::Text}, {"port", PropertyType::Unsigned}};
constexpr Property kUdpOptional[] = {{"send_buf_size", PropertyType::Unsigned}, {"bind_local_ip", PropertyType::Text}};
constexpr Property kRtmpRequired[] = {{"url", PropertyType::Text}};
constexpr Property kRtmpOptional[] = {{"ssl", PropertyType::Boolean}, {"bind_local_ip", PropertyType::Text}};
// The keys double as query parameter names, and their order here is their order in the URL.
constexpr Property kSrtOptional[] = {
    {"latency", PropertyType::Unsigned}, {"sndbuf", PropertyType::Unsigned}, {"fc", PropertyType::Unsigned}};

// The words stand in upper case because protocol_row compares them with an upper-cased input.
constexpr ProtocolRow kProtocols[] = {
    {"UDP", Protocol::Udp, kHostPort, kUdpOptional},
    {"RTMP", Protocol::Rtmp, kRtmpRequired, kRtmpOptional},
    {"SRTCALLER", Protocol::SrtCaller, kHostPort, kSrtOptional},
    {"SRTLISTENER", Protocol::SrtListener, kHostPort, kSrtOptional},
};

// Absent and non-text values both give nullopt, but an empty text is still a value.
std::optional<std::string> text(const object& d, std::string_view key) {
    const auto* v = d.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::uint64_t> number(const object& d, std::string_view key) {
    const auto* v = d.if_contains(key);
    return v ? core::number_of(*v) : std::nullopt;
}

// only the JSON value true asks for TLS
bool ssl_on(const object& d) {
    const auto* v = d.if_contains("ssl");
    return v && v->is_bool() && v->get_bool();
}

// An empty address counts as none. The key itself then stays in a document that to_entry rewrites.
std::optional<std::string> local_bind_ip(const object& d) {
    auto ip = text(d, "bind_local_ip");
    if (!ip || ip->empty()) return std::nullopt;
    return ip;
}

// The protocol of a document that can be turned into an entry of the form; nullopt for one
// written by hand without what its protocol needs, checked before the first edit so that it is
// refused whole instead of half converted.
std::optional<Protocol> convertible(const object& d, EntryForm form) {
    Protocol p = Protocol::Other;
    // The Feed form insists on texts for stream_name and protocol. The Rest form takes a missing
    // protocol as Other, just as both forms take an unknown word.
    if (form == EntryForm::Feed) {
        if (!text(d, "stream_name")) return std::nullopt;
        auto word = text(d, "protocol");
        if (!word) return std::nullopt;
        p = protocol_of(*word);
    } else {
        const auto* v = d.if_contains("protocol");
        p = protocol_of(v && v->is_string() ? std::string_view(v->get_string()) : std::string_view());
    }
    switch (p) {
        case Protocol::Udp:
            // The Rest form writes into an existing local_bind, which works only if that is
            // absent, null or an object. The Feed form replaces it whole and need not look.
            if (form == EntryForm::Rest && local_bind_ip(d)) {
                const auto* lb = d.if_contains("local_bind");
                if (lb && !lb->is_null() && !lb->is_object()) return std::nullopt;
            }
            // UDP needs a host and a numeric port just as SRT does.
            [[fallthrough]];
        case Protocol::SrtCaller:
        case Protocol::SrtListener:
            if (!text(d, "host") || !number(d, "port")) return std::nullopt;
            break;
        case Protocol::Rtmp:
            // A missing url passes in the Feed form, but one of another kind does not. The Rest
            // form needs the url only when it has to be rewritten for TLS.
            if (form == EntryForm::Feed) {
                if (const auto* url = d.if_contains("url"); url && !url->is_string()) return std::nullopt;
            } else if (ssl_on(d) && !text(d, "url")) {
                return std::nullopt;
            }
            break;
        case Protocol::Other:
            break;
    }
    return p;
}

// Call only after convertible has accepted the document, as host and port are dereferenced
// unchecked.
std::string udp_url(const object& d) { return fmt::format("udp://{}:{}", *text(d, "host"), *number(d, "port")); }

// The views point at the keys of kSrtOptional, not into the document, so they stay valid while
// to_entry removes those keys.
struct SrtUrl {
    std::string url;
    std::vector<std::string_view> params;  // the option keys it took
};

SrtUrl srt_url(const object& d, Protocol p) {
    SrtUrl out{fmt::format("srt://{}:{}?mode={}", *text(d, "host"), *number(d, "port"),
                           p == Protocol::SrtCaller ? "caller" : "listener"),
               {}};
    for (const auto& option : kSrtOptional) {
        // An option that is no number is left out of the URL and of `params`, so to_entry leaves
        // it in the document. With a latency of 120 and an fc of 8192 the caller's query reads
        // mode=caller&latency=120&fc=8192.
        if (auto n = number(d, option.key)) {
            out.url += fmt::format("&{}={}", option.key, *n);
            out.params.push_back(option.key);
        }
    }
    return out;
}

// The RTMP target, over TLS when `ssl` is true; nullopt when the document has no url.
std::optional<std::string> rtmp_url(const object& d, std::string_view forward_name, std::string_view log_target) {
    auto url = text(d, "url");
    // Without TLS the url goes back untouched, and an absent one stays absent.
    if (!url || !ssl_on(d)) return url;
    if (auto tls = rtmps_url(*url)) return tls;
    // the URL itself may carry credentials: name the forward only
    ZLOG_AT(logger::Level::WARN, log_target, "the url of forward {} is not an rtmp url, it is passed on without rtmps",
            forward_name);
    return url;
}

// The document gives an address only, so the port is set to 0.
object local_bind(std::string ip) {
    object lb;
    lb.emplace("host", std::move(ip));
    lb.emplace("port", 0);
    return lb;
}

}  // namespace

// The pointer leads into the static table and stays valid for the whole run; null means an unknown
// word. Case does not matter: "srtCaller" finds SRTCALLER.
const ProtocolRow* protocol_row(std::string_view word) {
    const util::UpperCased upper(word);
    for (const auto& p : kProtocols)
        if (upper.is(p.word)) return &p;
    return nullptr;
}

Protocol protocol_of(std::string_view text) {
    const auto* row = protocol_row(text);
    return row ? row->kind : Protocol::Other;
}

// Key order follows from set and remove.
bool to_entry(object& d, const std::string& name, EntryForm form, std::string_view log_target) {
    // Everything that can be refused is refused here, so a false result leaves the document as it
    // was.
    const auto p = convertible(d, form);
    if (!p) return false;
    // Copied before stream_name is removed. The Feed form may dereference it because convertible
    // has required it; in the Rest form it can be empty.
    const auto stream = text(d, "stream_name");
    d["name"] = name;
    if (form == EntryForm::Feed) d["stream"] = *stream;
    json::remove_key(d, "app_name");
    json::remove_key(d, "stream_name");
    switch (*p) {
        case Protocol::Udp:
            // The URL must be made while host and port are still there. Each removal moves the
            // last key into the gap: host, port, name, url becomes url, port, name and then url,
            // name.
            d["url"] = udp_url(d);
            json::remove_key(d, "host");
            json::remove_key(d, "port");
            if (auto ip = local_bind_ip(d)) {
                if (form == EntryForm::Feed) {
                    d["local_bind"] = local_bind(std::move(*ip));
                } else {
                    // Setting the two paths one by one keeps other keys that local_bind already
                    // has.
                    json::set_path(d, {"local_bind", "host"}, value(*ip));
                    json::set_path(d, {"local_bind", "port"}, value(0));
                }
                json::remove_key(d, "bind_local_ip");
            }
            // A numeric size is kept; an absent one or one of another kind is replaced by the
            // default.
            if (!number(d, "send_buf_size")) d["send_buf_size"] = kDefaultSendBufSize;
            break;
        case Protocol::Rtmp:
            // Without TLS the document keeps its url as it is, and an `ssl` that is not true stays
            // in the entry too.
            if (ssl_on(d)) {
                if (auto url = rtmp_url(d, name, log_target)) d["url"] = std::move(*url);
                if (form == EntryForm::Feed) json::remove_key(d, "ssl");
            }
            break;
        case Protocol::SrtCaller:
        case Protocol::SrtListener: {
            auto srt = srt_url(d, *p);
            json::remove_key(d, "host");
            json::remove_key(d, "port");
            for (auto key : srt.params) json::remove_key(d, key);
            // Set after the removals, so a new `url` is appended behind the remaining keys; set
            // earlier, it would be last and be moved into a gap.
            d["url"] = std::move(srt.url);
            break;
        }
        case Protocol::Other:
            break;
    }
    // The Rest form keeps its protocol.
    if (form == EntryForm::Feed) json::remove_key(d, "protocol");
    return true;
}

bool to_feed_entry(object& d, const std::string& name) { return to_entry(d, name, EntryForm::Feed, kLogTarget); }

namespace {

// The publish form: a fresh object of the engine's keys only.
std::optional<object> to_publish_entry(const object& f) {
    const auto p = convertible(f, EntryForm::Feed);
    auto name = text(f, "forward_name");
    // The publish form also needs a forward_name, which convertible does not check.
    if (!p || !name) return std::nullopt;
    object e;
    // emplace leaves an existing key alone, but `e` starts empty and each key is added once, so
    // every value is taken and the order is the one written here.
    e.emplace("name", *name);
    e.emplace("stream", *text(f, "stream_name"));
    switch (*p) {
        case Protocol::Udp:
            e.emplace("url", udp_url(f));
            if (auto ip = local_bind_ip(f)) e.emplace("local_bind", local_bind(std::move(*ip)));
            e.emplace("send_buf_size", number(f, "send_buf_size").value_or(kDefaultSendBufSize));
            break;
        case Protocol::Rtmp:
            // A forward without a url still yields an entry, with its name and stream only.
            if (auto url = rtmp_url(f, *name, kLogTarget)) e.emplace("url", std::move(*url));
            break;
        case Protocol::SrtCaller:
        case Protocol::SrtListener:
            // The option keys are not needed here, since nothing has to be removed from a fresh
            // object.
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

// The scheme is matched without regard to case. An rtmps URL comes back unchanged, an rtmp one has
// its seven-character prefix replaced and the rest kept, and any other gives nullopt.
std::optional<std::string> rtmps_url(std::string_view url) {
    constexpr std::string_view kRtmp = "rtmp://";
    if (starts_with_nocase(url, "rtmps://")) return std::string(url);
    if (starts_with_nocase(url, kRtmp)) return fmt::format("rtmps://{}", url.substr(kRtmp.size()));
    return std::nullopt;
}

// Keeps the order of the input. The stream name must match exactly, case included, and an element
// that cannot be converted is skipped without affecting the others.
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
