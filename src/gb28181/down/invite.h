// Invitations: the INVITE that asks a channel for its stream, the ACK of the device's answer,
// the BYE that ends it, and the record that keeps the media session alive while it exists.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "gb28181/common/sip.h"
#include "gb28181/down/udp_sender.h"

namespace zeri::gb28181::down {

// What an answered invitation started (its media session, receiver and publisher); defined with
// the code that starts and ends them.
struct MediaRun;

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
    std::shared_ptr<MediaRun> media;  // set with `started`
};

// Whether the invitation is still open: the receiver runs while it is.
bool invited(std::string_view call_id);
// Whether an invitation of this channel is open (pending or streaming).
bool has_invitation(std::string_view device_id, std::string_view channel_id);
std::optional<InviteInfo> invitation(std::string_view call_id);
// The channel's open invitation with the least Call-ID, with that Call-ID.
std::optional<std::pair<std::string, InviteInfo>> find_invitation(std::string_view device_id,
                                                                  std::string_view channel_id);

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

// Which step of an invitation failed: the callers answer each differently.
struct InviteFailure {
    enum class Step { port, build, send };
    Step step = Step::build;
    std::string text;
};

// Takes a media port, sends the INVITE to the device at `target` and watches for its final
// answer: without one in `answer_limit`, or when building or sending fails, the port and the
// record go. The Call-ID on success.
runtime::Task<std::expected<std::string, InviteFailure>> start_invitation(
    Gateway g, std::string device_id, std::string channel_id, std::string target,
    std::chrono::milliseconds answer_limit);

// Forgets an invitation: the record goes, and a port only reserved for it goes back (a running
// receiver sees the record gone and frees its own). The record, or none when there was none.
std::optional<InviteInfo> forget(const std::string& call_id);

// Ends what a forgotten invitation started: ends its media session, stops its receiver and its
// publisher and waits until both have ended (the publisher's connection closed, so the engine
// frees the stream name). The media session goes with them: a new invitation of the channel
// makes its own.
runtime::Task<void> end_media(InviteInfo ended);
// forget, then end_media; false when there was no such invitation.
runtime::Task<bool> end_invitation(std::string call_id);

// The loop's handling of the device's answers and requests within a dialog.
void on_invite_answer(const common::SipMessage& resp, const std::string& call_id, const std::string& peer,
                      const Gateway& g);
// A BYE from the device: the record of the invitation it ended (forgotten now; its media is still
// to be ended with end_media), or none.
std::optional<InviteInfo> on_device_bye(const std::string& call_id, const std::string& peer);

}  // namespace zeri::gb28181::down
