// The request records of the forward routes and the forward document built from them.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine/forward_entry.h"

namespace zeri::cs::forward {

// Body of PUT /v1/cs/apps/{app_name}/forwards/{forward_name}.
struct EditForward {
    std::string stream_name;
    std::string protocol;  // stored as sent; compared upper-cased
    std::optional<std::string> url;
    std::optional<bool> ssl;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> bind_local_ip;
    std::optional<std::uint32_t> latency;
    std::optional<std::uint64_t> sndbuf;
    std::optional<std::uint64_t> send_buf_size;
    std::optional<std::uint64_t> fc;
};

// Body of POST /v1/cs/apps/{app_name}/forward: the edit fields and the new forward's name.
struct AddForward : EditForward {
    std::string forward_name;
};

using engine::Protocol;
using engine::protocol_of;

// The stored document of a forward, keys in the order readers expect, only the protocol's own
// fields kept. The error is the 400 text.
std::expected<boost::json::object, std::string_view> build_forward_document(std::string_view app_name,
                                                                            const EditForward& rec);

}  // namespace zeri::cs::forward

ZERI_JSON_DESCRIBE(zeri::cs::forward::EditForward, stream_name, protocol, url, ssl, host, port, bind_local_ip,
                   latency, sndbuf, send_buf_size, fc);
ZERI_JSON_DESCRIBE(zeri::cs::forward::AddForward, forward_name, stream_name, protocol, url, ssl, host, port,
                   bind_local_ip, latency, sndbuf, send_buf_size, fc);
