#include "gb28181/down/invite.h"

#include <fmt/format.h>

#include <mutex>

#include "gb28181/common/call_table.h"
#include "gb28181/common/ids.h"
#include "gb28181/common/registry.h"
#include "gb28181/common/udp_receive.h"
#include "gb28181/down/answer.h"
#include "gb28181/down/catalog.h"
#include "gb28181/media/receiver.h"
#include "gb28181/media/port_manager.h"
#include "logger/log.h"
#include "media/sdp.h"
#include "media/session.h"
#include "net/latch.h"
#include "rtmp/client.h"
#include "util/utf8.h"

namespace zeri::gb28181::down {
ZLOG_FILE_TARGET()

using common::SipMessage;

namespace {

// Call-ID -> the invitation.
common::CallTable<InviteInfo>& GB28181_INVITE_CALLID_LIST() {
    static common::CallTable<InviteInfo> list;
    return list;
}

std::string tag_of(const common::NameAddr& na) {
    const auto* tag = common::find_param(na.params, "tag");
    return tag && tag->value ? *tag->value : std::string();
}

// A reserved port whose receiver never started goes back to the pool; a receiver frees its own.
void free_reserved(std::uint16_t port) {
    if (port != 0) media::free_ready(port);
}

std::optional<InviteInfo> take(const std::string& call_id) { return GB28181_INVITE_CALLID_LIST().take(call_id); }

// Takes the record, when `pred` holds, and gives back the port it only reserved in the same step:
// the invitation pass, finding the channel without an invitation, finds its port free too. (The
// port pool's lock is a leaf.) A started record's port is its receiver's to free.
template <class Pred>
std::optional<InviteInfo> take_freeing_if(const std::string& call_id, Pred&& pred) {
    return GB28181_INVITE_CALLID_LIST().take_if(call_id, std::forward<Pred>(pred), [](const InviteInfo& info) {
        if (!info.started) free_reserved(info.media_port);
    });
}

std::optional<InviteInfo> take_freeing(const std::string& call_id) {
    return take_freeing_if(call_id, [](const InviteInfo&) { return true; });
}

void send_bye(const std::string& call_id, const InviteInfo& info, const Gateway& g) {
    auto bye = make_bye(call_id, info.from_tag, info.to_tag, g.sip_host, g.sip_port, info.channel_id,
                        info.channel_id.substr(0, 10), g.server_id, g.domain_id);
    if (!bye) {
        ZLOG_WARN("We meet exception when make sip BYE request: {}", bye.error());
        return;
    }
    (void)send(bye->to_string(), info.target, g.local_text, g.is_debug);
}

std::string media_key(const InviteInfo& info) { return ::zeri::media::session_key(info.device_id, info.channel_id); }

// The receiver ended by itself (no media, a read error): the invitation ends with it.
runtime::Task<void> receiver_ended(std::string call_id, Gateway g) {
    auto info = take(call_id);
    if (!info) co_return;  // ended by whoever ended the invitation
    ZLOG_INFO("the media of call id {} ended, release the invitation", call_id);
    send_bye(call_id, *info, g);
    co_await end_media(std::move(*info));
}

}  // namespace

struct MediaRun {
    explicit MediaRun(std::shared_ptr<::zeri::media::MediaSession> m) : media(std::move(m)) {}
    // Made with the run: the receiver fills it, the publisher drains it, and it goes with both.
    const std::shared_ptr<::zeri::media::MediaSession> media;
    std::mutex mu;
    bool ending = false;  // the invitation has ended: what is launched after this stops at once
    std::shared_ptr<media::Receiver> receiver;
    std::shared_ptr<rtmp::DevicePublisher> publisher;
    // Open once the receiver and the publisher (or the failure to start them) are in.
    net::Latch launched;
};

namespace {

// The media session of an answered invitation, with the codec descriptions of the answer's SDP.
std::shared_ptr<::zeri::media::MediaSession> media_of_answer(const SipMessage& ok, const std::string& key) {
    auto session = std::make_shared<::zeri::media::MediaSession>(key);
    if (auto lines = ::zeri::media::get_sdp(ok.body))
        if (auto meta = ::zeri::media::parse_sdp(*lines)) {
            if (meta->video) session->set_video_info(*meta->video);
            if (meta->audio) session->set_audio_info(*meta->audio);
        }
    return session;
}

}  // namespace

bool invited(std::string_view call_id) { return GB28181_INVITE_CALLID_LIST().contains(call_id); }

bool has_invitation(std::string_view device_id, std::string_view channel_id) {
    return find_invitation(device_id, channel_id).has_value();
}

std::optional<InviteInfo> invitation(std::string_view call_id) { return GB28181_INVITE_CALLID_LIST().find(call_id); }

std::optional<std::pair<std::string, InviteInfo>> find_invitation(std::string_view device_id,
                                                                  std::string_view channel_id) {
    return GB28181_INVITE_CALLID_LIST().find_first(
        [&](const InviteInfo& info) { return info.device_id == device_id && info.channel_id == channel_id; });
}

std::expected<SipMessage, std::string> make_invite(std::string_view sip_host, std::uint16_t sip_port,
                                                   std::string_view media_host, std::uint16_t media_port,
                                                   std::string_view device_id, std::string_view channel_id,
                                                   std::string_view request_domain, std::string_view server_id,
                                                   std::string_view domain_id, std::string_view target) {
    if (!common::is_gb_id(device_id) || !common::is_gb_id(channel_id))
        return std::unexpected(std::string("the device id or channel id is not 20 digits"));
    const auto branch = common::make_branch();
    auto via = common::make_via(sip_host, sip_port, branch);
    if (!via) return std::unexpected(via.error());
    const auto ssrc = "0" + std::string(channel_id.substr(3, 5)) + common::make_ssrc_last4char();
    const auto tag = common::make_tag();
    const auto call_id = common::make_call_id();

    SipMessage m;
    m.method = "INVITE";
    m.uri = fmt::format("sip:{}@{}", channel_id, request_domain);
    m.body = fmt::format(
        "v=0\r\no={0} 0 0 IN IP4 {1}\r\ns=Play\r\nc=IN IP4 {1}\r\nt=0 0\r\nm=video {2} RTP/AVP 96 97 98\r\n"
        "a=recvonly\r\na=rtpmap:96 PS/90000\r\na=rtpmap:97 MPEG4/90000\r\na=rtpmap:98 H264/90000\r\ny={3}\r\n",
        channel_id, media_host, media_port, ssrc);
    m.add("Via", std::move(*via));
    m.add("From", fmt::format("<sip:{}@{}>;tag={}", server_id, domain_id, tag));
    m.add("To", fmt::format("<{}>", m.uri));
    m.add("Call-ID", call_id);
    m.add("CSeq", "1 INVITE");
    m.add("Max-Forwards", "70");
    m.add("Content-Type", "Application/SDP");
    m.add("Subject", fmt::format("{}:{},{}:0", channel_id, ssrc, server_id));
    m.add("Content-Length", std::to_string(m.body.size()));
    m.add("Server", std::string(kServerName));

    InviteInfo info{std::string(device_id), std::string(channel_id), ssrc, media_port, tag, {}, std::string(target),
                    branch};
    GB28181_INVITE_CALLID_LIST().put(call_id, std::move(info));
    return m;
}

std::expected<SipMessage, std::string> make_ack(const SipMessage& ok, const Gateway& g, const InviteInfo& info) {
    if (!util::is_valid_utf8(ok.body)) return std::unexpected(std::string("failed to get sdp from the body"));
    ZLOG_INFO("receive sdp : \n\n{}", ok.body);
    const auto* from = ok.header("From");
    if (!from) return std::unexpected(common::missing_header("From"));
    const auto* to = ok.header("To");
    if (!to) return std::unexpected(common::missing_header("To"));
    const auto* call_id = ok.header("Call-ID");
    if (!call_id) return std::unexpected(common::missing_header("CallID"));
    auto via = common::make_via(g.sip_host, g.sip_port, common::make_branch());
    if (!via) return std::unexpected(via.error());

    SipMessage ack;
    ack.method = "ACK";
    ack.uri = fmt::format("sip:{}@{}", info.channel_id, info.channel_id.substr(0, 10));
    ack.add("Via", std::move(*via));
    ack.add("From", *from);
    ack.add("To", *to);
    ack.add("Call-ID", *call_id);
    ack.add("CSeq", "1 ACK");
    ack.add("Max-Forwards", "70");
    ack.add("Content-Length", "0");
    ack.add("Server", std::string(kServerName));

    std::string to_tag;
    if (auto na = common::parse_name_addr(*to)) to_tag = tag_of(*na);
    GB28181_INVITE_CALLID_LIST().update(*call_id, [&](InviteInfo& open) { open.to_tag = std::move(to_tag); });
    return ack;
}

std::expected<SipMessage, std::string> make_bye(std::string_view call_id, std::string_view from_tag,
                                                std::string_view to_tag, std::string_view sip_host,
                                                std::uint16_t sip_port, std::string_view request_user,
                                                std::string_view request_domain, std::string_view server_id,
                                                std::string_view domain_id) {
    auto via = common::make_via(sip_host, sip_port, common::make_branch());
    if (!via) return std::unexpected(via.error());
    SipMessage m;
    m.method = "BYE";
    m.uri = fmt::format("sip:{}@{}", request_user, request_domain);
    m.add("Via", std::move(*via));
    m.add("From", fmt::format("<sip:{}@{}>;tag={}", server_id, domain_id, from_tag));
    // A dialog the device has not answered yet has no remote tag: no empty tag parameter then.
    m.add("To", to_tag.empty() ? fmt::format("<{}>", m.uri) : fmt::format("<{}>;tag={}", m.uri, to_tag));
    m.add("Call-ID", std::string(call_id));
    m.add("CSeq", "2 BYE");
    m.add("Contact", fmt::format("<sip:{}@{}>", server_id, domain_id));
    m.add("Max-Forwards", "70");
    m.add("Server", std::string(kServerName));
    m.add("Content-Length", "0");
    return m;
}

runtime::Task<std::expected<std::string, InviteFailure>> start_invitation(Gateway g, std::string device_id,
                                                                         std::string channel_id, std::string target,
                                                                         std::chrono::milliseconds answer_limit) {
    const auto port = media::allocate(g.port_range.first, g.port_range.second);
    if (!port) co_return std::unexpected(InviteFailure{InviteFailure::Step::port, "no free media port"});
    auto invite = make_invite(g.sip_host, g.sip_port, g.media_host, *port, device_id, channel_id,
                              std::string_view(channel_id).substr(0, 10), g.server_id, g.domain_id, target);
    if (!invite) {
        free_reserved(*port);
        co_return std::unexpected(InviteFailure{InviteFailure::Step::build, invite.error()});
    }
    const std::string call_id = *invite->header("Call-ID");
    if (auto sent = send(invite->to_string(), target, g.local_text, g.is_debug); !sent) {
        take_freeing(call_id);
        co_return std::unexpected(InviteFailure{InviteFailure::Step::send, sent.error()});
    }
    // RFC 3261 timer B: a device that never answers must not hold the port.
    runtime::spawn([call_id, answer_limit]() -> runtime::Task<void> {
        co_await core::sleep_for(answer_limit);
        const auto stale = take_freeing_if(call_id, [](const InviteInfo& open) { return !open.answered; });
        if (!stale) co_return;
        ZLOG_WARN("the invitation {} got no final answer in time, free the udp port {}", call_id, stale->media_port);
    });
    co_return call_id;
}

std::optional<InviteInfo> forget(const std::string& call_id) {
    // A running receiver sees the record gone and gives its port back itself.
    return take_freeing(call_id);
}

runtime::Task<void> end_media(InviteInfo ended) {
    auto run = ended.media;
    if (!run) co_return;
    {
        std::lock_guard lock(run->mu);
        run->ending = true;
    }
    run->media->end();
    // The loop launches right after it marks the invitation started: wait for that much.
    co_await run->launched.wait();
    std::shared_ptr<media::Receiver> receiver;
    std::shared_ptr<rtmp::DevicePublisher> publisher;
    {
        std::lock_guard lock(run->mu);
        receiver = run->receiver;
        publisher = run->publisher;
    }
    if (receiver) receiver->stop();
    if (publisher) publisher->stop();
    if (publisher) co_await publisher->wait();
    if (receiver) co_await receiver->wait();
}

runtime::Task<bool> end_invitation(std::string call_id) {
    auto info = forget(call_id);
    if (!info) co_return false;
    co_await end_media(std::move(*info));
    co_return true;
}

void on_invite_answer(const SipMessage& resp, const std::string& call_id, const std::string& peer, const Gateway& g) {
    auto info = invitation(call_id);
    if (!info) {
        // A refusal of an invitation already removed is only logged.
        if (resp.status == 403) ZLOG_WARN("received a response with status : {} {}", resp.status, resp.reason);
        return;
    }
    const auto* from = resp.header("From");
    std::optional<common::NameAddr> from_na;
    if (from)
        if (auto na = common::parse_name_addr(*from)) from_na = std::move(*na);
    if (peer != info->target || !from_na || tag_of(*from_na) != info->from_tag) {
        ZLOG_WARN("drop an answer to invitation {} that does not come from the invited device", call_id);
        return;
    }
    if (resp.status < 200) return;

    if (resp.status >= 300) {
        if (resp.status == 403) ZLOG_WARN("received a response with status : {} {}", resp.status, resp.reason);
        else ZLOG_WARN("the device refused invitation {} : {} {}", call_id, resp.status, resp.reason);
        // The refusal is acknowledged in its own transaction, on the INVITE's branch.
        if (const auto* to = resp.header("To")) {
            SipMessage ack;
            ack.method = "ACK";
            ack.uri = fmt::format("sip:{}@{}", info->channel_id, info->channel_id.substr(0, 10));
            if (auto via = common::make_via(g.sip_host, g.sip_port, info->branch)) {
                ack.add("Via", std::move(*via));
                ack.add("From", *from);
                ack.add("To", *to);
                ack.add("Call-ID", call_id);
                ack.add("CSeq", "1 ACK");
                ack.add("Max-Forwards", "70");
                ack.add("Content-Length", "0");
                ack.add("Server", std::string(kServerName));
                (void)send(ack.to_string(), info->target, g.local_text, g.is_debug);
            }
        }
        if (auto gone = take_freeing(call_id)) {
            ZLOG_INFO("remove call id {}", call_id);
            ZLOG_INFO("free the udp port {}", gone->media_port);
        }
        return;
    }

    // 200 OK: the device must still be registered.
    if (!common::GB28181_DEVICE_LIST().contains(info->device_id)) return;
    auto ack = make_ack(resp, g, *info);
    if (!ack) {
        ZLOG_WARN("We meet exception when make sip ACK request: {}", ack.error());
        return;
    }
    // A retransmitted 200 is acknowledged again and starts nothing.
    bool first = false;
    const auto key = media_key(*info);
    auto run = std::make_shared<MediaRun>(media_of_answer(resp, key));
    GB28181_INVITE_CALLID_LIST().update(call_id, [&](InviteInfo& open) {
        open.answered = true;
        if (!open.started) {
            first = open.started = true;
            open.media = run;
        }
    });
    if (!first) {
        (void)send(ack->to_string(), info->target, g.local_text, g.is_debug);
        return;
    }
    ZLOG_INFO("start the media session {}_{} of call id {}", info->device_id, info->channel_id, call_id);
    media::ReceiverOptions options;
    options.bind_host = g.media_bind_host;
    options.ssrc = info->ssrc;
    options.device_id = info->device_id;
    options.channel_id = info->channel_id;
    options.call_id = call_id;
    options.stream_timeout_ms = g.stream_timeout_ms;
    options.port = info->media_port;
    options.dump = g.dump;
    options.video = true;
    options.audio = g.audio;
    options.session = run->media;
    media::SessionHooks hooks{
        [](const std::string& id) { return invited(id); },
        [](const std::string& device_id, const std::string& channel_id, std::string_view state) {
            set_started(device_id, channel_id, state == "START");
        }};
    // Called on the receiver's thread once it has freed its port.
    auto on_end = [call_id, g] {
        runtime::spawn([call_id, g]() -> runtime::Task<void> { co_await receiver_ended(call_id, g); });
    };
    auto receiver = media::launch(std::move(options), std::move(hooks), std::move(on_end));
    // Acknowledged once the port is bound: a device streams right after the ACK, and a lost first
    // packet takes the stream's parameter sets with it.
    (void)send(ack->to_string(), info->target, g.local_text, g.is_debug);

    std::shared_ptr<rtmp::DevicePublisher> publisher;
    if (!receiver) {
        ZLOG_WARN("Meet error when try to bind udp port to receive media data : {}", receiver.error());
    } else {
        rtmp::DevicePush push;
        push.gb_session_id = call_id;
        push.media = run->media;
        push.host = g.rtmp.host;
        push.port = g.rtmp.port;
        push.app = g.app_name;
        push.stream_name = key;
        push.connect_timeout = std::chrono::milliseconds(g.rtmp.connect_timeout);
        push.reconnect_interval = std::chrono::milliseconds(g.rtmp.reconnect_interval);
        push.stream_timeout = std::chrono::milliseconds(g.stream_timeout_ms);
        push.video = true;
        push.audio = g.audio;
        push.alive = [call_id] { return invited(call_id); };
        publisher = rtmp::DevicePublisher::start(std::move(push), runtime::main_context().get_executor());
    }
    bool ending = false;
    {
        std::lock_guard lock(run->mu);
        if (receiver) run->receiver = *receiver;
        run->publisher = publisher;
        ending = run->ending;
    }
    run->launched.open();
    // Ended while it was being launched: whoever ended it waits for these to stop.
    if (ending) {
        if (receiver) (*receiver)->stop();
        if (publisher) publisher->stop();
    }
    // A receiver that could not start ends the invitation; its port went back already.
    if (!receiver) {
        run->media->end();
        take(call_id);
    }
}

std::optional<InviteInfo> on_device_bye(const std::string& call_id, const std::string& peer) {
    // only the device the invitation went to may end it
    // A receiver that runs gives the port back when it sees the record gone.
    auto gone = take_freeing_if(call_id, [&](const InviteInfo& open) { return open.target == peer; });
    if (!gone) return std::nullopt;
    ZLOG_INFO("the device ended the invitation {}", call_id);
    return gone;
}

}  // namespace zeri::gb28181::down
