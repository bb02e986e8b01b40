/*
 * Turns each datagram from a device into an answer, a change of state or nothing. start() takes
 * the settings once and hands what arrives to handle_datagram, which parses it, converts a body
 * that is not UTF-8 and passes the message to on_request or on_response. Requests are answered
 * through answer(), responses are told apart by the method in their CSeq and matched by Call-ID.
 * Work that has to be awaited is spawned as a task of its own, so the receiving loop can go on to
 * the next datagram.
 */
#include "gb28181/down/udp_server.h"

#include "gb28181/common/catalog_xml.h"
#include "gb28181/common/registry.h"
#include "gb28181/common/udp_receive.h"
#include "gb28181/down/answer.h"
#include "gb28181/down/catalog.h"
#include "gb28181/down/device_control.h"
#include "gb28181/down/invite.h"
#include "gb28181/down/sip_message.h"
#include "gb28181/down/sip_register.h"
#include "logger/log.h"
#include "util/utf8.h"

namespace zeri::gb28181::down {
ZLOG_FILE_TARGET()

using common::SipMessage;

namespace {

// The result is dropped because send has already logged a failure, and over UDP a SIP peer repeats
// a request that stays unanswered.
void answer(const SipMessage& out, const std::string& peer, const Gateway& g) {
    (void)send(out.to_string(), peer, g.local_text, g.is_debug);
}

// What a datagram's handling needs besides the message.
struct Context {
    // These references hold only while handle_datagram runs. A spawned task outlives that, so it
    // must capture copies of the peer and the settings, as the BYE branch does.
    const std::string& peer;
    const Gateway& g;
    common::DatagramWarnings& warnings;
    logger::Repeats::Clock::time_point now;
};

void on_register(const SipMessage& req, const Context& at) {
    const std::string& peer = at.peer;
    const Gateway& g = at.g;
    auto out = answer_register(req, peer, g, REGISTER_NONCES(), now_ms());
    if (!out) {
        ZLOG_WARN_REPEATED(at.warnings.no_register_answer, at.now,
                           "We meet exception when make response for the sip Register request : {}", out.error());
        return;
    }
    // Only the device member is moved into the task; out->answer stays whole for the answer below.
    if (out->device)
        runtime::spawn([device = std::move(*out->device)]() -> runtime::Task<void> {
            auto sent = co_await send_query_request(device);
            if (!sent)
                ZLOG_WARN("We meet error when send catalog query to the device : {}, {}", device.device_id, sent.error());
        });
    answer(out->answer, peer, g);
}

void on_request(const SipMessage& req, const Context& at) {
    const std::string& peer = at.peer;
    const Gateway& g = at.g;
    if (req.method == "REGISTER") return on_register(req, at);
    // SIP never answers an ACK. Without this line it would fall through to the 405 at the end.
    if (req.method == "ACK") return;
    if (req.method == "MESSAGE") {
        auto out = make_message_response(req);
        if (!out) {
            ZLOG_WARN_REPEATED(at.warnings.no_message_answer, at.now,
                               "We meet exception when make response for the sip Message request : {}", out.error());
            return;
        }
        return answer(*out, peer, g);
    }
    if (req.method == "BYE") {
        std::optional<InviteInfo> ended;
        // With no Call-ID, or when on_device_bye gives nothing back, `ended` stays empty and the
        // BYE gets its 200 at once, since there is no media to wait for.
        if (const auto* call_id = req.header("Call-ID")) ended = on_device_bye(*call_id, peer);
        auto out = make_plain_answer(req, 200, "OK");
        if (!out) return;
        if (!ended) return answer(*out, peer, g);
        // Answered once the session's receiver and publisher have ended: a new invitation of the
        // channel must not meet them.
        runtime::spawn([ended = std::move(*ended), out = std::move(*out), peer, g]() -> runtime::Task<void> {
            co_await end_media(ended);
            answer(out, peer, g);
        });
        return;
    }
    if (req.method == "OPTIONS") {
        if (auto out = make_plain_answer(req, 200, "OK")) answer(*out, peer, g);
        return;
    }
    if (auto out = make_plain_answer(req, 405, "Method Not Allowed")) {
        // Names the methods handled above and has to change with them. An INVITE from a device,
        // for example, ends here with 405.
        out->add("Allow", "REGISTER, MESSAGE, BYE, ACK, OPTIONS");
        answer(*out, peer, g);
    }
}

// A response without a Call-ID or a readable CSeq cannot be tied to a request and is dropped
// without a log line.
void on_response(const SipMessage& resp, const std::string& peer, const Gateway& g) {
    const auto* call_id = resp.header("Call-ID");
    const auto* cseq_text = resp.header("CSeq");
    if (!call_id || !cseq_text) return;
    auto cseq = common::parse_cseq(*cseq_text);
    if (!cseq) return;
    if (resp.status == 100) ZLOG_INFO("received a response with status : {} {}", resp.status, resp.reason);
    // Comes before the status checks because on_invite_answer takes every status: a 100 is logged
    // and still passed on, and a 403 to an INVITE goes there without the warning below.
    if (cseq->method == "INVITE") return on_invite_answer(resp, *call_id, peer, g);
    if (resp.status == 403) ZLOG_WARN("received a response with status : {} {}", resp.status, resp.reason);
    if (resp.status != 200) return;
    if (cseq->method == "BYE") {
        ZLOG_INFO("received a response for BYE request,the peer device has stopped sending av streaming. Invite call-id = {}",
                  *call_id);
        return;
    }
    // Each 200 to a MESSAGE comes here, whatever the MESSAGE carried; the Call-ID is what tells a
    // PTZ command's answer from the others.
    if (cseq->method == "MESSAGE") on_ptz_answer(*call_id, peer, g.local_text, g.is_debug);
}

}  // namespace

void handle_datagram(std::string_view bytes, const std::string& peer, const Gateway& g,
                     common::DatagramWarnings& warnings,
                     logger::Repeats::Clock::time_point now) {
    if (bytes.empty()) return;
    auto msg = common::parse_sip(bytes);
    const bool utf8 = util::is_valid_utf8(bytes);
    if (!utf8) {
        // The one kind of text that is not UTF-8 on the wire: a MESSAGE body in a declared
        // Chinese encoding, which is decoded here once.
        std::optional<std::string> body;
        // Stays empty when the bytes did not parse, when they are a response or another method, or
        // when the body cannot be converted. All of these end in the same warning.
        if (msg && msg->is_request && msg->method == "MESSAGE") body = common::manscdp_body_to_utf8(msg->body);
        if (!body) {
            ZLOG_WARN_REPEATED(warnings.not_text, now, "convert bytes to string fail");
            return;
        }
        // A body exists only if the message parsed, so msg can be used here and in the debug text
        // below without another check.
        msg->body = std::move(*body);
    }
    if (g.is_debug) {
        // After a conversion the raw bytes are still not UTF-8, so the log gets the message
        // written out again with its converted body.
        const auto text = utf8 ? std::string(bytes) : msg->to_string();
        ZLOG_INFO("received udp message : {} ------> {}\n\n{}", peer, g.local_text, text);
    }
    // Valid text that is not SIP ends here, after the debug line, so that it can still be seen in
    // the log.
    if (!msg) return;
    if (msg->is_request) on_request(*msg, {peer, g, warnings, now});
    else on_response(*msg, peer, g);
}

// The settings are copied into the handler, so a later change of the configuration does not reach
// a loop that is already running.
runtime::Task<std::expected<void, std::string>> start() {
    const auto g = gateway_settings();
    if (!g) {
        ZLOG_WARN("can not get gb28181 config in udp server");
        co_return std::unexpected(std::string("can not read the configuration of gb28181"));
    }
    auto socket = common::GB28181_UDP_SOCKET().get();
    auto warnings = common::datagram_warnings(kLogTarget);
    auto handler = [g = *g, warnings](std::string_view bytes, const std::string& peer) {
        // Caught for each datagram, so that one message that throws costs only itself and does not
        // end the loop.
        try {
            handle_datagram(bytes, peer, g, *warnings);
        } catch (const std::exception& e) {
            ZLOG_ERROR("meet exception when handle the datagram from {} : {}", peer, e.what());
        }
    };
    co_return co_await common::receive_each(std::move(socket), handler);
}

}  // namespace zeri::gb28181::down
