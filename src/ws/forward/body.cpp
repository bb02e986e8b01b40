/*
 * Rebuilds the body of a forward request from the properties its protocol knows. rebuild_forward
 * checks stream name, forward name and protocol in that order, picks a copy table by protocol and
 * fills a new object from it, so a property outside the table is not passed on. The first failure
 * ends the work with its message; those messages are string literals, so the returned view stays
 * valid.
 */
#include "ws/forward/routes.h"

#include <span>

#include "util/text.h"
#include "ws/body_checks.h"

namespace zeri::ws::forward {

namespace {

struct Copy {
    std::string_view key;
    Type type;
    std::string_view missing;  // "" for an optional property, left out when it lacks its type
};

constexpr Copy kUdp[] = {{"host", Type::Text, "the property host is missing"},
                         {"port", Type::Unsigned, "the property port is missing"},
                         {"send_buf_size", Type::Unsigned, ""},
                         {"bind_local_ip", Type::Text, ""}};
constexpr Copy kRtmp[] = {{"url", Type::Text, "the property url is missing"},
                          {"ssl", Type::Bool, ""},
                          {"bind_local_ip", Type::Text, ""}};
constexpr Copy kSrt[] = {{"host", Type::Text, "the property host is missing"},
                         {"port", Type::Unsigned, "the property port is missing"},
                         {"latency", Type::Unsigned, ""},
                         {"sndbuf", Type::Unsigned, ""},
                         {"fc", Type::Unsigned, ""}};

}  // namespace

std::expected<boost::json::value, std::string_view> rebuild_forward(const boost::json::value& body,
                                                                    const std::string* path_name) {
    auto member = [&](std::string_view key) { return ws::find(body, "", key); };
    const auto* stream = member("stream_name");
    if (!ws::has_type(stream, Type::Text)) return std::unexpected("the property stream_name is missing");
    const auto* name = member("forward_name");
    // With a name from the path, the body's own forward_name is neither checked nor used. Without
    // one the body must carry it, and not empty.
    if (!path_name) {
        if (!ws::has_type(name, Type::Text)) return std::unexpected("the property forward_name is missing");
        if (name->get_string().empty()) return std::unexpected("the property forward_name is invalid");
    }
    const auto* protocol = member("protocol");
    if (!ws::has_type(protocol, Type::Text)) return std::unexpected("the property protocol is missing");
    // Upper case serves the comparison only: "srtCaller" selects kSrt, yet goes out below as it
    // was written.
    const std::string upper = util::to_upper(protocol->get_string());
    std::span<const Copy> copies;
    if (upper == "UDP") copies = kUdp;
    else if (upper == "RTMP") copies = kRtmp;
    else if (upper == "SRTCALLER" || upper == "SRTLISTENER") copies = kSrt;
    else return std::unexpected("the property protocol is invalid");  // the empty text too

    boost::json::object out;
    out["forward_name"] = path_name ? boost::json::value(boost::json::string(*path_name)) : *name;
    out["stream_name"] = *stream;
    out["protocol"] = *protocol;
    for (const auto& c : copies) {
        const auto* v = member(c.key);
        // A wrong type is treated like absence: a required `port` sent as text is reported as
        // missing, while an optional `latency` sent as text is silently left out.
        if (ws::has_type(v, c.type)) out[c.key] = *v;
        else if (!c.missing.empty()) return std::unexpected(c.missing);
    }
    return out;
}

}  // namespace zeri::ws::forward
