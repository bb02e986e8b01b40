/*
 * Turns stored application documents and source records into the JSON groups the engine works
 * from. `build_engine_stream_group` reads the source type and hands over to a start-up or a
 * single-stream builder; both edit the records as their type needs, then add the application-wide
 * blocks and the connection setting. The two forms treat packet dumps, `local_bind` and the
 * connection differently, so a change to one does not carry over to the other. Optional settings
 * fall back to defaults, while a record that must be edited but has the wrong shape ends the build
 * with an error text. No state is kept between calls.
 */
#include "engine/stream_group.h"

#include <array>
#include <cctype>
#include <charconv>
#include <span>

#include "core/json.h"
#include "core/values.h"
#include "util/text.h"

namespace zeri::engine {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using core::at_path;
using core::bool_at;
using core::number_at;
using core::number_of;
using core::text_at;

constexpr std::uint64_t kDefaultRecvBufSize = 524288;

enum class SourceType { HlsPull, RtmpPull, RtspPull, SrtListener, MpegtsOverUdp, Other };

// Case is ignored. An unknown word is no error: `Other` still gives a group, only without the
// edits special to a type.
SourceType source_type_of(std::string_view stored) {
    const std::string t = util::to_upper(stored);
    if (t == "HLS_PULL") return SourceType::HlsPull;
    if (t == "RTMP_PULL") return SourceType::RtmpPull;
    if (t == "RTSP_PULL") return SourceType::RtspPull;
    if (t == "SRT_LISTENER") return SourceType::SrtListener;
    if (t == "MPEGTS_OVER_UDP") return SourceType::MpegtsOverUdp;
    return SourceType::Other;
}

// The pointer looks into the object's own storage. Adding or removing a key may move that storage,
// so read what is needed before editing.
const value* member(const object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

std::string section_path(const value& d, std::string_view section, std::string_view fallback, std::string_view name) {
    std::string base;
    if (auto p = text_at(d, {section, "path"})) {
        // All trailing slashes go: "/data//" with the name "live" gives "/data/live", and a lone
        // "/" gives "/live".
        base = std::move(*p);
        while (!base.empty() && base.back() == '/') base.pop_back();
    } else {
        base = fallback;
    }
    return base + "/" + std::string(name);
}

// Appends "k=v" to a URL's query, with "?" or "&" as the URL needs.
void join_query(std::string& url, std::string_view param) {
    // A URL without a query gets "?", one ending in "a=1" gets "&", and one already ending in "?"
    // or "&" gets nothing.
    if (url.find('?') == std::string::npos)
        url.push_back('?');
    else if (!url.ends_with('?') && !url.ends_with('&'))
        url.push_back('&');
    url.append(param);
}

// The SRT listener URL with its mode and the integer options folded in; the folded keys go.
std::expected<void, std::string> fold_srt_options(object& entry, std::span<const std::string_view> keys) {
    const auto* url = member(entry, "url");
    if (!url || !url->is_string()) return std::unexpected("the url of an SRT listener source is not a text");
    // A copy, because the entry is edited while the URL is being put together; it is written back
    // once at the end.
    std::string u(url->get_string());
    add_srt_listener_mode(u);
    for (auto key : keys) {
        const auto* v = member(entry, key);
        const auto n = v ? number_of(*v) : std::nullopt;
        if (!n) continue;  // a mistyped option stays in the entry for the engine to judge
        const std::string param = std::string(key) + "=";
        // An option the URL already has wins, and the entry's value is dropped. With `latency` 200
        // and no query at first, the URL ends in "?mode=listener&latency=200".
        if (u.find(param) == std::string::npos) join_query(u, param + std::to_string(*n));
        json::remove_key(entry, key);
    }
    entry["url"] = u;
    return {};
}

// Removes the key only when its value has the expected type; a mistyped one stays in the entry.
// `drop_text` works the same way.
void drop_bool(object& entry, std::string_view key) {
    if (const auto* v = member(entry, key); v && v->is_bool()) json::remove_key(entry, key);
}

void drop_text(object& entry, std::string_view key) {
    if (const auto* v = member(entry, key); v && v->is_string()) json::remove_key(entry, key);
}

// A true packet dump becomes the engine's tlv dump switch, in the dump key's place.
void packet_dump_to_tlv(object& entry) {
    const auto* v = member(entry, "packet_dump");
    if (!v || !v->is_bool()) return;
    if (v->get_bool()) {
        object tlv;
        tlv["is_dump_tlv"] = true;
        entry["tlv"] = std::move(tlv);
    }
    // `v` may be stale once `tlv` is inserted, so the key is removed by name. A false dump just
    // goes, with no `tlv` added.
    json::remove_key(entry, "packet_dump");
}

std::expected<std::string, std::string> udp_url_of(const object& entry) {
    const auto* url = member(entry, "url");
    if (!url || !url->is_string()) return std::unexpected("the url of an MPEG-TS over UDP source is not a text");
    return std::string(url->get_string());
}

std::optional<std::string> own_text(const object& entry, std::string_view key) {
    const auto* v = member(entry, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::uint64_t recv_buf_size(const value& d) {
    return number_at(d, {"ingest", "connection", "recv_buf_size"}).value_or(kDefaultRecvBufSize);
}

// ---- start-up -------------------------------------------------------------------------------

std::expected<void, std::string> startup_mpegts_entry(object& entry, const value& d, const std::string& iface) {
    auto url = udp_url_of(entry);
    if (!url) return std::unexpected(url.error());
    // Replaces a `local_bind` of the entry as a whole, but only for a multicast URL with an
    // interface to bind to; otherwise what the entry holds is left alone.
    if (auto host = multicast_bind_host(entry, *url, iface)) entry["local_bind"] = local_bind_of(*host);
    // Has to come after `multicast_bind_host`, which reads this key.
    drop_text(entry, "multicast_interface");
    // At start-up the flag is dropped whether true or false; only the single-stream form turns it
    // into `tlv`.
    drop_bool(entry, "packet_dump");
    // Written over a size the record may have brought along: the application's setting or the
    // default decides.
    entry["recv_buf_size"] = recv_buf_size(d);
    return {};
}

std::expected<std::optional<object>, std::string> build_startup(const object& doc, SourceType type,
                                                                std::vector<value> entries) {
    const value d = doc;  // read through the path helpers
    const auto* name_v = member(doc, "name");
    // The name goes into the record and snapshot paths, so start-up refuses a document without
    // one, even when there are no sources.
    if (!name_v || !name_v->is_string()) return std::unexpected("the application name is not a text");
    const std::string name(name_v->get_string());

    const auto transcode = transcode_setting(d);
    const auto transport = text_at(d, {"ingest", "transport"}).value_or("tcp");
    const auto iface = text_at(d, {"ingest", "connection", "multicast_interface"}).value_or("");
    constexpr std::array<std::string_view, 2> kSrtKeys{"latency", "rcvbuf"};

    array list;
    for (auto& e : entries) {
        auto* entry = e.if_object();
        // One bad record fails the whole group; the good ones before it are not handed over
        // either.
        if (!entry) return std::unexpected("a source record is not an object");
        // Without a usable application-wide setting, a `transcode` already in the record stays as
        // it is.
        if (transcode) (*entry)["transcode"] = *transcode;
        switch (type) {
            case SourceType::RtspPull:
                (*entry)["transport"] = transport;
                drop_bool(*entry, "packet_dump");
                break;
            case SourceType::MpegtsOverUdp:
                if (auto r = startup_mpegts_entry(*entry, d, iface); !r) return std::unexpected(r.error());
                break;
            case SourceType::SrtListener:
                if (auto r = fold_srt_options(*entry, kSrtKeys); !r) return std::unexpected(r.error());
                break;
            // HLS, RTMP and unknown types go through with no edit beyond `transcode`.
            default:
                break;
        }
        list.emplace_back(std::move(e));
    }
    if (list.empty()) return std::optional<object>{};

    object g;
    g["app"] = name;
    // An absent value compares unequal to true, so it counts as off.
    g["gop"] = bool_at(d, {"ingest", "gop"}) == true;
    g["hls"] = hls_block(d);
    g["record"] = record_block(d, name);
    g["snapshot"] = snapshot_block(d, name);
    g["static"] = true;
    const auto* conn = at_path(d, {"ingest", "connection"});
    // A copy, so the interface can be taken out below without touching `d`; null when the
    // application has no connection setting.
    value connection = conn ? *conn : value(nullptr);
    if (type == SourceType::RtspPull) {
        g["connection"] = std::move(connection);
        g["transport"] = transport;
    } else if (type == SourceType::MpegtsOverUdp && !iface.empty()) {
        // a text interface means `connection` is an object
        json::remove_key(connection.as_object(), "multicast_interface");
        g["connection"] = std::move(connection);
        g["local_bind"] = local_bind_of(iface);
    } else {
        g["connection"] = std::move(connection);
    }
    g["list"] = std::move(list);
    return std::optional<object>(std::move(g));
}

// ---- single stream --------------------------------------------------------------------------

std::expected<void, std::string> write_local_bind(object& entry, std::string_view host) {
    // Sets the two keys by path inside the entry's `local_bind`, where start-up puts a new object
    // in its place. That is why this form can fail on a `local_bind` of another kind.
    if (!json::set_path(entry, {"local_bind", "host"}, value(host)) || !json::set_path(entry, {"local_bind", "port"}, 0))
        return std::unexpected("the local_bind of the source is not an object");
    return {};
}

std::expected<void, std::string> single_mpegts_entry(object& entry, const std::string& bind_host) {
    auto url = udp_url_of(entry);
    if (!url) return std::unexpected(url.error());
    // `bind_host` is the application's interface and serves only when the record names none of its
    // own.
    if (auto host = multicast_bind_host(entry, *url, bind_host))
        if (auto r = write_local_bind(entry, *host); !r) return r;
    drop_text(entry, "multicast_interface");
    packet_dump_to_tlv(entry);
    return {};
}

// Works on a copy of the stored setting. A static source gets it without the interface, and null
// or a non-object passes unchanged. A source started on request needs an object to hold
// `max_retries`, so null becomes an empty one and any other kind is an error.
std::expected<value, std::string> single_connection(const value& d, bool is_static) {
    const auto* conn = at_path(d, {"ingest", "connection"});
    value connection = conn ? *conn : value(nullptr);
    if (auto* o = connection.if_object()) {
        if (const auto* mi = member(*o, "multicast_interface"); mi && !mi->is_null())
            json::remove_key(*o, "multicast_interface");
    }
    if (!is_static) {
        // a source started on request must not be retried by the engine on its own
        if (connection.is_null()) connection = object{};
        auto* o = connection.if_object();
        if (!o) return std::unexpected("the connection setting of the application is not an object");
        (*o)["max_retries"] = 0;
    }
    return connection;
}

std::expected<object, std::string> build_single(const object& doc, SourceType type, value entry_v) {
    const value d = doc;
    auto* entry = entry_v.if_object();
    if (!entry) return std::unexpected("the source record is not an object");
    const auto* name_v = member(doc, "name");
    // Unlike at start-up, a missing name is no error: the record and snapshot paths then end in
    // "/", and `app` below takes the stored value as it is, or null.
    const std::string name = name_v && name_v->is_string() ? std::string(name_v->get_string()) : std::string();

    // The stored record says `stream_name` where the engine entry says `stream`. A name that is
    // not a text is left under its old key.
    if (auto s = own_text(*entry, "stream_name")) {
        (*entry)["stream"] = *s;
        json::remove_key(*entry, "stream_name");
    }

    // Becomes the host of the group's `local_bind`, which this form always writes. It stays empty
    // for all types but MPEG-TS over UDP and RTMP.
    std::string bind_host;
    // One option more than at start-up, where `fc` is not folded and stays in the entry.
    constexpr std::array<std::string_view, 3> kSrtKeys{"latency", "rcvbuf", "fc"};
    switch (type) {
        case SourceType::SrtListener:
            if (auto r = fold_srt_options(*entry, kSrtKeys); !r) return std::unexpected(r.error());
            break;
        case SourceType::RtspPull:
            (*entry)["transport"] = text_at(d, {"ingest", "transport"}).value_or("tcp");
            packet_dump_to_tlv(*entry);
            break;
        case SourceType::MpegtsOverUdp:
            bind_host = text_at(d, {"ingest", "connection", "multicast_interface"}).value_or("");
            if (auto r = single_mpegts_entry(*entry, bind_host); !r) return std::unexpected(r.error());
            (*entry)["recv_buf_size"] = recv_buf_size(d);
            break;
        case SourceType::RtmpPull:
            bind_host = text_at(d, {"ingest", "bind_local_ip"}).value_or("");
            break;
        default:
            break;
    }
    if (auto t = transcode_setting(d)) (*entry)["transcode"] = std::move(*t);

    // No `static` setting counts as static, which leaves the retry settings of the connection as
    // stored.
    const bool is_static = bool_at(d, {"ingest", "static"}).value_or(true);
    auto connection = single_connection(d, is_static);
    if (!connection) return std::unexpected(connection.error());

    object g;
    g["app"] = name_v ? *name_v : value(nullptr);
    g["gop"] = bool_at(d, {"ingest", "gop"}) == true;
    g["hls"] = hls_block(d);
    g["record"] = record_block(d, name);
    g["snapshot"] = snapshot_block(d, name);
    g["static"] = is_static;
    g["local_bind"] = local_bind_of(bind_host);
    g["connection"] = std::move(*connection);
    if (type == SourceType::RtspPull) g["transport"] = text_at(d, {"ingest", "transport"}).value_or("tcp");
    array list;
    // `entry` points into `entry_v`, so the record is moved only after the last edit.
    list.emplace_back(std::move(entry_v));
    g["list"] = std::move(list);
    return g;
}

}  // namespace

object hls_block(const value& d, boost::json::storage_ptr sp) {
    const auto cdn_origin = bool_at(d, {"playback", "http", "cdn_origin"});
    const bool session_enable = cdn_origin ? !*cdn_origin : true;
    const bool enable = bool_at(d, {"playback", "hls", "enable"}).value_or(true);
    // a disabled HLS output reads nothing else: the engine gets the defaults
    auto flag = [&](std::string_view key) { return enable && bool_at(d, {"playback", "hls", key}).value_or(false); };
    // With HLS off, a stored `max_segment_count` of 10 still comes out as 3.
    auto count = [&](std::string_view key, std::uint64_t def) {
        return enable ? number_at(d, {"playback", "hls", key}).value_or(def) : def;
    };
    // Reserves room for the eight keys at once, in the storage the caller chose.
    object h(8, std::move(sp));
    h["enable"] = enable;
    h["fmp4_merge"] = flag("fmp4_merge");
    h["session_enable"] = session_enable;
    h["max_segment_duration"] = count("max_segment_duration", 4000);
    h["max_segment_count"] = count("max_segment_count", 3);
    h["min_segment_count"] = count("min_segment_count", 1);
    // Counts only with sessions off, that is with `cdn_origin` true; otherwise it is false
    // whatever is stored.
    h["name_10s"] = !session_enable && flag("name_10s");
    h["print_seg"] = flag("print_seg");
    return h;
}

object record_block(const value& d, std::string_view name, boost::json::storage_ptr sp) {
    object r(4, std::move(sp));
    r["enable"] = bool_at(d, {"record", "enable"}).value_or(false);
    r["enable_fmp4"] = bool_at(d, {"record", "fmp4"}).value_or(false);
    // With no stored path, "live" records under "/usr/local/nvr/live". The path is given even when
    // recording is off.
    r["path"] = section_path(d, "record", "/usr/local/nvr", name);
    r["max_segment_duration"] = number_at(d, {"record", "max_segment_duration"}).value_or(10000);
    return r;
}

object snapshot_block(const value& d, std::string_view name, boost::json::storage_ptr sp) {
    const auto format = text_at(d, {"snapshot", "format"}).value_or("jpg");
    // Any strategy but "Replace" gives time-stamped names. With "jpg" or "png" these have the
    // 32-character shape that the pruning in snapshot.cpp looks for, so pattern and pruning must
    // change together.
    const auto strategy = text_at(d, {"snapshot", "strategy"}).value_or("Replace");
    object s(4, std::move(sp));
    s["enable"] = bool_at(d, {"snapshot", "enable"}).value_or(false);
    s["path"] = section_path(d, "snapshot", "/usr/local/snapshot", name);
    s["max_segment_duration"] = number_at(d, {"snapshot", "max_segment_duration"}).value_or(5000);
    // the strategy reaches the engine only through the file name pattern
    s["format"] = (strategy == "Replace" ? "snapshot." : "snapshot_%Y%m%d_%H%M%S_%3f.") + format;
    return s;
}

std::optional<object> transcode_setting(const value& d, boost::json::storage_ptr sp) {
    if (bool_at(d, {"transcode", "enable"}) != true) return std::nullopt;
    const auto audio = text_at(d, {"transcode", "audio", "codec"}).value_or("");
    const auto video = text_at(d, {"transcode", "video", "codec"}).value_or("");
    // Both codecs must be given, in lower case: audio "aac" with no video codec yields nullopt,
    // not half a setting. "pass" for both is accepted.
    if ((audio != "aac" && audio != "pass") || (video != "h264" && video != "pass")) return std::nullopt;
    object t(2, std::move(sp));
    t["video"] = video;
    t["audio"] = audio;
    return t;
}

object local_bind_of(std::string_view host) {
    object o;
    o["host"] = host;
    o["port"] = 0;
    return o;
}

std::optional<std::string> multicast_bind_host(const object& entry, std::string_view url,
                                               std::string_view app_interface) {
    // A unicast URL yields no host, and the callers then leave the entry's `local_bind` as it is.
    if (!is_multicast_udp_url(url)) return std::nullopt;
    if (auto own = own_text(entry, "multicast_interface"); own && !own->empty()) return own;
    if (!app_interface.empty()) return std::string(app_interface);
    return std::nullopt;
}

void add_srt_listener_mode(std::string& url) {
    // A plain text search: a URL that has any "mode=" keeps it, "mode=caller" included.
    if (url.find("mode=") == std::string::npos) join_query(url, "mode=listener");
}

bool is_multicast_udp_url(std::string_view url) {
    while (url.starts_with("udp://")) url.remove_prefix(6);
    if (url.starts_with('@')) url.remove_prefix(1);
    // Cuts the port at the first ":". Without a port, whatever follows the host, such as a path,
    // stays in and makes the match fail.
    const auto host = url.substr(0, url.find(':'));
    unsigned first = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= host.size() || host[pos] != '.') return false;
            ++pos;
        }
        // Up to four digits are read so that an overlong part shows: "2390" stops after four and
        // is refused, while "239" passes.
        const auto start = pos;
        while (pos < host.size() && pos - start < 4 && std::isdigit(static_cast<unsigned char>(host[pos]))) ++pos;
        if (pos == start || pos - start > 3) return false;
        unsigned octet = 0;
        // One to three digits fit an unsigned, so the result needs no check.
        std::from_chars(host.data() + start, host.data() + pos, octet);
        if (octet > 255) return false;
        if (part == 0) first = octet;
    }
    // The first part decides: 224 and 239 are multicast, 223 and 240 are not. Text left over after
    // the fourth part fails too.
    return pos == host.size() && first >= 224 && first < 240;
}

std::string engine_record_path(const boost::json::value& app_doc, std::string_view app_name) {
    return section_path(app_doc, "record", "/usr/local/nvr", app_name);
}

std::expected<std::optional<boost::json::object>, std::string> build_engine_stream_group(
    const boost::json::object& app_doc, std::vector<boost::json::value> entries, StreamGroupVariant variant) {
    const auto* st = member(app_doc, "source_type");
    if (!st || !st->is_string()) return std::unexpected("the source type of the application is not a text");
    const auto type = source_type_of(st->get_string());
    if (variant == StreamGroupVariant::Startup) return build_startup(app_doc, type, std::move(entries));
    // Also guards `front()` below, which needs an element. A wrong count is reported, not cut down
    // to the first source.
    if (entries.size() != 1) return std::unexpected("a single-stream group takes exactly one source");
    auto g = build_single(app_doc, type, std::move(entries.front()));
    if (!g) return std::unexpected(g.error());
    return std::optional<object>(std::move(*g));
}

std::expected<boost::json::object, std::string> build_single_stream_group(const boost::json::object& app_doc,
                                                                          boost::json::object source) {
    std::vector<value> entries;
    entries.emplace_back(std::move(source));
    auto g = build_engine_stream_group(app_doc, std::move(entries), StreamGroupVariant::SingleStream);
    if (!g) return std::unexpected(g.error());
    // The inner optional always holds a group here, since only the start-up form can give nullopt.
    return std::move(**g);
}

boost::json::object build_engine_forward_group(const boost::json::object& app_doc,
                                               std::vector<boost::json::object> entries,
                                               std::optional<std::string_view> app) {
    object g;
    // Without a name the key is left out, not set to null; `connection`, in contrast, is always
    // present.
    if (app) g["app"] = *app;
    auto fwd = app_doc.find("forward");
    const value* conn = nullptr;
    if (fwd != app_doc.end()) conn = at_path(fwd->value(), {"connection"});
    g["connection"] = conn ? *conn : value(nullptr);
    array list;
    for (auto& e : entries) list.emplace_back(std::move(e));
    g["list"] = std::move(list);
    return g;
}

}  // namespace zeri::engine
