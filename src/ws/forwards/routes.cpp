/*
 * Relays the console's forward actions to the REST server and builds the JSON body that add and
 * edit send. A request matches a row of the table, and for add and edit the row's `rebuild`
 * adapter calls rebuild_forward(). That function checks the common properties, picks a property
 * table by protocol and copies just what the table lists, so unknown properties never reach the
 * REST server. Its error texts are string literals, which lets them be returned as views.
 */
#include "ws/forwards/routes.h"

#include "net/url.h"
#include "util/text.h"
#include "ws/forward/checks.h"
#include "ws/forward/forward.h"
#include "ws/forwards/list.h"

namespace zeri::ws::forwards {

namespace {

using forward::Body;
using forward::Route;
using forward::Type;

// One property carried from the browser's body to the REST body. `missing` doubles as the required
// flag: a non-empty text makes the property mandatory and is the 400 text when it is absent or has
// the wrong type.
struct Copy {
    std::string_view key;
    Type type;
    std::string_view missing;  // "" for an optional property, left out when it lacks its type
};

// The order of entries is both the order sent and the order checked: a body with neither host nor
// port is answered with the host text.
constexpr Copy kUdp[] = {{"host", Type::Text, "the property host is missing"},
                         {"port", Type::Unsigned, "the property port is missing"},
                         {"send_buf_size", Type::Unsigned, ""},
                         {"bind_local_ip", Type::Text, ""}};
constexpr Copy kRtmp[] = {{"url", Type::Text, "the property url is missing"},
                          {"ssl", Type::Bool, ""},
                          {"bind_local_ip", Type::Text, ""}};
// Shared by the caller and listener forms of SRT, which take the same properties.
constexpr Copy kSrt[] = {{"host", Type::Text, "the property host is missing"},
                         {"port", Type::Unsigned, "the property port is missing"},
                         {"latency", Type::Unsigned, ""},
                         {"sndbuf", Type::Unsigned, ""},
                         {"fc", Type::Unsigned, ""}};

// An add has no name in its path, so null makes rebuild_forward() require one in the body.
std::expected<boost::json::value, std::string_view> rebuild_added(const boost::json::value& body,
                                                                   const net::Request&) {
    return rebuild_forward(body, nullptr);
}

// Decoded first, since the name is sent as JSON text and not as a URL segment: "a%2Fb" becomes
// "a/b". The result holds its own copy, so the local may go away afterwards.
std::expected<boost::json::value, std::string_view> rebuild_changed(const boost::json::value& body,
                                                                    const net::Request& req) {
    const std::string name = net::percent_decode(req.param("forward_name"));
    return rebuild_forward(body, &name);
}

// No row sets `rest`, so the REST path is the pattern without its leading "/". Only add keeps a
// 409 with its own text; a 409 on edit becomes a 500 with the `failed` text. Router entries rely
// on these rows staying alive, hence the static table.
const Route kRows[] = {
    {.method = net::POST,
     .pattern = "/v1/apps/{app_name}/forward",
     .status_first = true,
     .texts = {.ok = "add forward success", .failed = "add forward failed,internal error",
               .not_found = "the app is not exist", .conflict = "duplicated forward name!"},
     .log_target = "zeri::ws::forward::add",
     .body = Body::Rebuilt,
     .invalid_body = "the request body is invalid!",
     .rebuild = rebuild_added},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/forwards/{forward_name}",
     .status_first = true,
     .texts = {.ok = "edit forward success", .failed = "edit forward failed,internal error",
               .not_found = "the app or forward is not exist"},
     .log_target = "zeri::ws::forward::edit",
     .body = Body::Rebuilt,
     .invalid_body = "the request body is invalid!",
     .rebuild = rebuild_changed},
    {.method = net::DELETE,
     .pattern = "/v1/apps/{app_name}/forwards/{forward_name}",
     .status_first = true,
     .texts = {.ok = "delete forward success", .failed = "delete forward failed,internal error",
               .not_found = "the forward is not exist"},
     .log_target = "zeri::ws::forward::delete"},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/forwards/{forward_name}/start",
     .status_first = true,
     .texts = {.ok = "start forward success", .failed = "start forward failed,internal error",
               .not_found = "the forward is not exist"},
     .log_target = "zeri::ws::forward::start"},
    {.method = net::PUT,
     .pattern = "/v1/apps/{app_name}/forwards/{forward_name}/stop",
     .status_first = true,
     .texts = {.ok = "stop forward success", .failed = "stop forward failed,internal error",
               .not_found = "the forward is not exist"},
     .log_target = "zeri::ws::forward::stop"},
};

}  // namespace

// Checks run in a fixed order, stream name, forward name, protocol, then the protocol's own
// properties, and the first failure decides the text.
std::expected<boost::json::value, std::string_view> rebuild_forward(const boost::json::value& body,
                                                                    const std::string* path_name) {
    auto member = [&](std::string_view key) { return forward::find(body, "", key); };
    const auto* stream = member("stream_name");
    if (!forward::has_type(stream, Type::Text)) return std::unexpected("the property stream_name is missing");
    const auto* name = member("forward_name");
    // On a change the body's forward_name is neither checked nor used, so a body that omits it or
    // gives another name still passes.
    if (!path_name) {
        if (!forward::has_type(name, Type::Text)) return std::unexpected("the property forward_name is missing");
        if (name->get_string().empty()) return std::unexpected("the property forward_name is invalid");
    }
    const auto* protocol = member("protocol");
    if (!forward::has_type(protocol, Type::Text)) return std::unexpected("the property protocol is missing");
    // Upper case serves only to choose the table. A body with "udp" selects kUdp, yet "udp" is
    // sent on as the browser wrote it.
    const std::string upper = util::to_upper(protocol->get_string());
    std::span<const Copy> copies;
    if (upper == "UDP") copies = kUdp;
    else if (upper == "RTMP") copies = kRtmp;
    else if (upper == "SRTCALLER" || upper == "SRTLISTENER") copies = kSrt;
    else return std::unexpected("the property protocol is invalid");  // the empty text too

    boost::json::object out;
    // `name` may be null on a change; it is dereferenced only on an add, where the check above has
    // already passed.
    out["forward_name"] = path_name ? boost::json::value(boost::json::string(*path_name)) : *name;
    out["stream_name"] = *stream;
    out["protocol"] = *protocol;
    // For RTMP with a good url and "ssl" given as the text "yes", ssl is silently dropped and the
    // forward still goes out; without url the request is refused.
    for (const auto& c : copies) {
        const auto* v = member(c.key);
        if (forward::has_type(v, c.type)) out[c.key] = *v;
        else if (!c.missing.empty()) return std::unexpected(c.missing);
    }
    return out;
}

// The list shares its path with no row and needs its own handler, so it is appended after the
// table's entries.
std::vector<net::Route> routes() {
    auto out = forward::entries(kRows);
    out.push_back({net::GET, "/v1/apps/{app_name}/forwards", get_forward_list});
    return out;
}

}  // namespace zeri::ws::forwards
