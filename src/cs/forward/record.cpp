/*
 * Turns a request record into the document that add and edit store. The common keys come first,
 * then the protocol decides which fields are required, which are optional and which are dropped.
 * Errors are string literals, so the returned view stays valid after the call.
 */
#include "cs/forward/record.h"

namespace zeri::cs::forward {

namespace {

// Tests presence, not value: `ssl` sent as false is stored as false, while an absent one leaves no
// key.
template <class T>
void add_if(boost::json::object& doc, std::string_view key, const std::optional<T>& v) {
    if (v) doc.emplace(key, *v);
}

}  // namespace

std::expected<boost::json::object, std::string_view> build_forward_document(std::string_view app_name,
                                                                            const EditForward& rec) {
    boost::json::object doc;
    doc.emplace("app_name", app_name);
    doc.emplace("stream_name", rec.stream_name);
    doc.emplace("protocol", rec.protocol);

    const Protocol protocol = protocol_of(rec.protocol);
    switch (protocol) {
        case Protocol::Udp:
        case Protocol::SrtCaller:
        case Protocol::SrtListener:
            // Host is tested before port, so a request lacking both hears only about the host. A
            // port of 0 counts as present.
            if (!rec.host) return std::unexpected("host is missing");
            if (!rec.port) return std::unexpected("port is missing");
            doc.emplace("host", *rec.host);
            doc.emplace("port", *rec.port);
            // A UDP request with `latency` 120 still succeeds, but the value is not stored;
            // likewise `send_buf_size` is dropped for SRT.
            if (protocol == Protocol::Udp) {
                add_if(doc, "send_buf_size", rec.send_buf_size);
                add_if(doc, "bind_local_ip", rec.bind_local_ip);
            } else {
                add_if(doc, "latency", rec.latency);
                add_if(doc, "sndbuf", rec.sndbuf);
                add_if(doc, "fc", rec.fc);
            }
            return doc;
        case Protocol::Rtmp:
            if (!rec.url) return std::unexpected("rtmp url is missing");
            doc.emplace("url", *rec.url);
            add_if(doc, "ssl", rec.ssl);
            add_if(doc, "bind_local_ip", rec.bind_local_ip);
            return doc;
        case Protocol::Other:
            break;
    }
    return std::unexpected("the protocol is invalid");
}

}  // namespace zeri::cs::forward
