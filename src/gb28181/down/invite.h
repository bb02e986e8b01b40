// Invitations: the INVITE that asks a channel for its stream, the ACK of the device's answer,
// the BYE that ends it, and the record that keeps the media session alive while it exists.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "core/runtime.h"
#include "gb28181/common/sip.h"
#include "gb28181/down/udp_sender.h"

namespace zeri::gb28181::down {

struct InviteInfo {
    std::string device_id;
    std::string channel_id;
    std::string ssrc;
    std::uint16_t media_port = 0;
    std::string from_tag;
    std::string to_tag;
    // Where the INVITE went: its answers must come from there.
    std::string target;
    std::string branch;
    bool answered = false;  // a final answer came (the 200 was acknowledged, or a refusal)
    bool started = false;   // receiver and publisher run
};

struct InviteList {
    std::mutex mu;
    std::map<std::string, InviteInfo, std::less<>> calls;
};
InviteList& GB28181_INVITE_CALLID_LIST();

// Whether the invitation is still open: the receiver runs while it is.
bool invited(std::string_view call_id);
// Whether an invitation of this channel is open (pending or streaming).
bool has_invitation(std::string_view device_id, std::string_view channel_id);
std::optional<InviteInfo> invitation(std::string_view call_id);

// What the media side offers the signalling; start-up fills it once.
struct ReceiverArgs {
    std::string call_id;
    std::string bind_host;
    std::string ssrc;
    std::string device_id;
    std::string channel_id;
    std::uint64_t stream_timeout_ms = 4000;
    std::uint16_t port = 0;
    bool dump = false;
    bool video = true;
    bool audio = false;
};
struct PushArgs {
    std::string call_id;
    std::string key;  // device_id "_" channel_id, also the stream name
    std::string host;
    std::uint16_t port = 1935;
    std::string app_name;
    std::uint64_t connect_timeout_ms = 2000;
    std::uint64_t reconnect_interval_ms = 2000;
    std::uint64_t stream_timeout_ms = 4000;
    bool video = true;
    bool audio = false;
};
struct MediaServices {
    std::function<runtime::Task<std::optional<std::uint16_t>>(std::uint16_t first, std::uint16_t last)> allocate;
    std::function<runtime::Task<void>(std::uint16_t port)> free_ready;
    std::function<runtime::Task<void>(std::uint16_t port)> free;
    // The receiver (media::avstore::start): runs until the stream ends; an error when it could not bind.
    std::function<runtime::Task<std::expected<void, std::string>>(ReceiverArgs)> start;
    // Reads the answer's SDP lines into the codec tables of the session `key`.
    std::function<void(const std::string& key, const std::vector<std::string>& sdp_lines)> parse_sdp;
    std::function<void(PushArgs)> start_push;
};
inline ::zeri::common::WriteOnce<MediaServices> GB28181_MEDIA_SERVICES;

// The INVITE with its SDP offer; records the invitation under its new Call-ID (target and branch
// filled in). Fails when the host is not an IP address or an id is not 20 digits.
std::expected<common::SipMessage, std::string> make_invite(std::string_view sip_host, std::uint16_t sip_port,
                                                           std::string_view media_host, std::uint16_t media_port,
                                                           std::string_view device_id, std::string_view channel_id,
                                                           std::string_view request_domain, std::string_view server_id,
                                                           std::string_view domain_id, std::string_view target = {});

// The ACK of a 200 to an INVITE; records the device's To tag in the invitation.
std::expected<common::SipMessage, std::string> make_ack(const common::SipMessage& ok, const Gateway& g,
                                                        const InviteInfo& info);

std::expected<common::SipMessage, std::string> make_bye(std::string_view call_id, std::string_view from_tag,
                                                        std::string_view to_tag, std::string_view sip_host,
                                                        std::uint16_t sip_port, std::string_view request_user,
                                                        std::string_view request_domain, std::string_view server_id,
                                                        std::string_view domain_id);

// Takes a media port, sends the INVITE to the device at `target` and watches for its final
// answer: without one in `answer_limit`, or when the send fails, the port and the record go.
runtime::Task<std::expected<std::string, std::string>> start_invitation(
    Gateway g, std::string device_id, std::string channel_id, std::string target,
    std::chrono::milliseconds answer_limit = std::chrono::seconds(32));

// Ends an invitation: the record and its port go, and a BYE is sent when a dialog exists.
// False when there was no such invitation.
bool release(const std::string& call_id, const Gateway& g);

// The loop's handling of the device's answers and requests within a dialog.
void on_invite_answer(const common::SipMessage& resp, const std::string& call_id, const std::string& peer,
                      const Gateway& g);
// A BYE from the device: true when it ended one of our invitations.
bool on_device_bye(const std::string& call_id, const std::string& peer);

}  // namespace zeri::gb28181::down
