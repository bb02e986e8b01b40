// What the cascade says to its superior platform and how it answers it. Pure: the fresh
// identifiers come in as values, so every message can be checked byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gb28181/common/sip.h"
#include "gb28181/config/config.h"

namespace zeri::gb28181::up {

inline constexpr std::string_view kProduct = "Orvane";
// Every datagram of a catalog answer stays below this, so that no path has to fragment it.
inline constexpr std::size_t kMaxCatalogDatagram = 1400;

// The settings the cascade works with, copied once by each task.
struct Cascade {
    std::string server_id;  // the gateway's own (device side)
    std::string domain_id;
    std::string local_host;
    std::uint16_t local_port = 0;
    std::string super_host;
    std::uint16_t super_port = 0;
    std::string super_id;
    std::string super_domain;
    std::string password;
    std::uint32_t expires = 0;
    std::uint32_t keep_alive_interval = 0;
    std::uint32_t regist_retry_interval = 0;
    std::uint64_t stream_timeout_ms = 4000;  // the gateway's media time-out
    bool is_debug = false;

    std::string local_text() const;   // host:port
    std::string super_text() const;   // host:port as configured
    std::string request_uri() const;  // sip:<superior id>@<superior domain>
};

Cascade cascade_of(const config::GB28181Config& conf);
// From GB28181_CONF; none while it is unset or has no cascade.
std::optional<Cascade> cascade_settings();

// Identifiers of one new request.
struct Fresh {
    std::string branch;
    std::string tag;
    std::string call_id;
    std::string sn;
    static Fresh make();
};

std::expected<common::SipMessage, std::string> make_register(const Cascade& c, const Fresh& f);
// The REGISTER that answers a 401 of the superior; the digest is computed against the superior's
// configured identity only.
std::expected<common::SipMessage, std::string> make_auth_register(const common::SipMessage& challenge, const Cascade& c,
                                                                  std::string_view branch, std::string_view cnonce);
std::expected<common::SipMessage, std::string> make_keep_alive(const Cascade& c, const Fresh& f);
std::string keep_alive_body(std::string_view sn, std::string_view server_id);

// The number a channel is shown under; none when the identifiers are too short for the rule.
// `six` stands for six random digits, drawn by the caller.
std::optional<std::string> make_device_id(std::string_view channel_id, std::string_view server_id,
                                          std::string_view domain_id, std::string_view six);

// Catalog answer bodies for `numbers`, as many as needed for each datagram (with the headers of
// make_catalog_message) to stay under kMaxCatalogDatagram; one body with Num 0 when empty.
std::vector<std::string> catalog_bodies(const Cascade& c, std::string_view sn, const std::vector<std::string>& numbers);
std::string catalog_body(const Cascade& c, std::string_view sn, std::size_t sum, const std::vector<std::string>& items);
common::SipMessage make_catalog_message(const Cascade& c, const Fresh& f, std::string body);

// A MANSCDP catalog query as the superior sends it.
struct CatalogQuery {
    std::string sn;
    std::string device_id;
};
// Strict: a body that is not XML, lacks CmdType, SN or DeviceID, or gives one twice fails; the SN
// must be digits.
std::expected<CatalogQuery, std::string> read_catalog_query(std::string_view body);

// The answer to a MESSAGE of the superior and, for a catalog query of ours, its SN.
struct MessageAnswer {
    common::SipMessage response;
    std::optional<std::string> catalog_sn;
};
std::expected<MessageAnswer, std::string> make_message_answer(const common::SipMessage& req, std::string_view server_id);

std::expected<common::SipMessage, std::string> make_try_response(const common::SipMessage& invite);
// "o=" names the user of the request URI; the media port and payload are fixed (nothing is sent).
std::string make_sdp(std::string_view uri_user, std::string_view host, std::string_view ssrc);
// `to` is the To header of the answer with its tag, kept for every retransmission.
std::expected<common::SipMessage, std::string> make_ok_response(const common::SipMessage& invite, std::string_view to,
                                                                std::string sdp, const Cascade& c);
// Via, From, To (tag `to` when given, else fresh), Call-ID, CSeq, User-Agent, Content-Length 0.
std::expected<common::SipMessage, std::string> make_short_answer(const common::SipMessage& req, int status,
                                                                 std::string reason,
                                                                 std::optional<std::string_view> to = std::nullopt);

}  // namespace zeri::gb28181::up
