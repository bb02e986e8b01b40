/*
 * Turns an input-setting body into writes on the `ingest` section, choosing the keys by the
 * source_type already stored in the document, not by anything in the body. The shared save route
 * calls plan with the loaded document; plan reads source_type, writes finds its row in kKinds, and
 * each Step either takes one value from the body or declines. Body fields that the row does not
 * list are dropped without an error.
 */
#include "cs/app/setting_records.h"
#include "logger/log.h"

namespace zeri::cs::app {
ZLOG_FILE_TARGET()

namespace {


// One key of `ingest` and the body value it takes; nullopt leaves the stored key alone.
struct Step {
    KeyPath path;
    std::optional<boost::json::value> (*from)(const InputSetting&);
};

// Instantiated once per member pointer, so a Step can hold it as a plain function pointer.
// Optional members yield nullopt when unset; gop and stream_timeout are plain members and always
// yield a value, so every row that lists them writes them.
template <auto M>
std::optional<boost::json::value> field(const InputSetting& b) {
    const auto& f = b.*M;
    if constexpr (requires { f.has_value(); }) {
        if (!f) return std::nullopt;
        return boost::json::value_from(*f);
    } else {
        return boost::json::value_from(f);
    }
}

// The engine wants "pull at start", the callers speak of "pull on demand".
std::optional<boost::json::value> not_ondemand(const InputSetting& b) {
    // Tested before inverting, so that an absent ondemand makes no write. When sent, true stores
    // static as false and false stores it as true.
    if (!b.ondemand) return std::nullopt;
    return boost::json::value(!*b.ondemand);
}

constexpr Step kGop{{"gop"}, field<&InputSetting::gop>};
constexpr Step kStreamTimeout{{"stream_timeout"}, field<&InputSetting::stream_timeout>};
// Takes the same body field as kStreamTimeout but stores it inside `connection`. No row lists
// both, so one save puts the timeout in one place at most.
constexpr Step kConnStreamTimeout{{"connection", "stream_timeout"}, field<&InputSetting::stream_timeout>};
constexpr Step kStatic{{"static"}, not_ondemand};
constexpr Step kTransport{{"transport"}, field<&InputSetting::transport>};
constexpr Step kBindLocalIp{{"bind_local_ip"}, field<&InputSetting::bind_local_ip>};
constexpr Step kVideo{{"video"}, field<&InputSetting::video>};
constexpr Step kAudio{{"audio"}, field<&InputSetting::audio>};
constexpr Step kConnectTimeout{{"connection", "connect_timeout"}, field<&InputSetting::connect_timeout>};
constexpr Step kReconnectInterval{{"connection", "reconnect_interval"}, field<&InputSetting::reconnect_interval>};
constexpr Step kMaxInterval{{"connection", "max_interval"}, field<&InputSetting::max_interval>};
constexpr Step kConnectDoubleInterval{{"connection", "connect_double_interval"},
                                      field<&InputSetting::connect_double_interval>};
constexpr Step kRecvBufSize{{"connection", "recv_buf_size"}, field<&InputSetting::recv_buf_size>};
constexpr Step kMulticastInterface{{"connection", "multicast_interface"}, field<&InputSetting::multicast_interface>};
constexpr Step kOriginHost{{"origin", "host"}, field<&InputSetting::origin_host>};
constexpr Step kOriginPort{{"origin", "port"}, field<&InputSetting::origin_port>};
constexpr Step kTokenProtect{{"security", "token_protect"}, field<&InputSetting::token_protect>};
constexpr Step kWhiteIpList{{"security", "white_ip_list"}, field<&InputSetting::white_ip_list>};
constexpr Step kBlackIpList{{"security", "black_ip_list"}, field<&InputSetting::black_ip_list>};
constexpr Step kSharedKey{{"security", "shared_key"}, field<&InputSetting::shared_key>};
constexpr Step kCallbackUrl{{"security", "callback_url"}, field<&InputSetting::callback_url>};
constexpr Step kDuplicate{{"security", "duplicate"}, field<&InputSetting::duplicate>};

// Has to stay above kKinds: objects at namespace scope in one source file are initialised in order
// of definition, and three rows there copy this vector.
const std::vector<Step> kPushed = {kGop,         kStreamTimeout, kTokenProtect, kWhiteIpList,
                                   kBlackIpList, kSharedKey,     kCallbackUrl,  kDuplicate};

// The keys each stored source_type keeps, in the order a new section lists them.
const std::vector<std::pair<std::string_view, std::vector<Step>>> kKinds = {
    {"EDGE", {kGop, kConnStreamTimeout, kOriginHost, kOriginPort, kConnectTimeout, kReconnectInterval, kMaxInterval,
              kConnectDoubleInterval}},
    {"WEBRTC", kPushed},
    {"RTMP_PUSH", kPushed},
    {"RTSP_PUSH", kPushed},
    {"GB28181", {kGop, kWhiteIpList, kBlackIpList}},
    {"RTMP_PULL", {kGop, kConnStreamTimeout, kStatic, kConnectTimeout, kReconnectInterval, kMaxInterval,
                   kConnectDoubleInterval, kBindLocalIp}},
    {"RTSP_PULL", {kGop, kConnStreamTimeout, kStatic, kTransport, kConnectTimeout, kReconnectInterval, kMaxInterval,
                   kConnectDoubleInterval, kBindLocalIp, kVideo, kAudio}},
    {"SRT_LISTENER", {kGop, kConnStreamTimeout, kStatic, kConnectTimeout, kReconnectInterval, kMaxInterval,
                      kConnectDoubleInterval}},
    {"MPEGTS_OVER_UDP", {kGop, kConnStreamTimeout, kStatic, kRecvBufSize, kConnectTimeout, kReconnectInterval,
                         kMaxInterval, kConnectDoubleInterval, kMulticastInterface}},
};

// Runs inside save, after the document is loaded and before anything is edited, so either error
// reply leaves the file as it was.
std::expected<Writes, net::Response> plan(const InputSetting& body, const boost::json::value& root,
                                          std::string_view app) {
    const auto* doc = root.if_object();
    // The default-constructed iterator only gives both branches one type. The test below checks
    // !doc first, so it is never compared or dereferenced.
    const auto it = doc ? doc->find("source_type") : boost::json::object::const_iterator{};
    if (!doc || it == doc->end() || !it->value().is_string()) {
        ZLOG_WARN("can not get the parameter for source_type");
        return std::unexpected(net::reply_message(500, "internal error"));
    }
    const std::string_view source_type = it->value().get_string();
    auto w = writes(body, source_type);
    if (!w) {
        ZLOG_WARN("prepare to save setting for an application : {} , but meet invalid source type {}", app, source_type);
        return std::unexpected(net::reply_message(500, "internal error"));
    }
    return std::move(*w);
}

}  // namespace

// An unknown source_type gives nullopt, which is different from an empty list. For GB28181 with
// gop true, a white_ip_list and no black_ip_list, the result is two writes, gop then
// white_ip_list; a stream_timeout in the same body is not stored because that row has no step for
// it.
std::optional<Writes> writes(const InputSetting& body, std::string_view source_type) {
    for (const auto& [kind, steps] : kKinds) {
        if (kind != source_type) continue;
        Writes out;
        for (const auto& step : steps)
            if (auto v = step.from(body)) out.push_back({step.path, std::move(*v)});
        return out;
    }
    return std::nullopt;
}

net::Task<net::Response> save(net::Request& req) {
    // plan takes the document and the application name besides the body, so save_route picks its
    // three-argument call.
    co_return save_route<InputSetting>(req, kInput, kLogTarget, plan);
}

}  // namespace zeri::cs::app
