/*
 * Builds PTZ control messages and pairs each movement with the STOP that ends it. A movement is
 * recorded under its Call-ID when its message is made, gets its destination when it is sent, and
 * is taken out by the first answer from that destination, which sends the STOP. The table of
 * waiting commands is the only state shared between these steps, so a message must be built here
 * before it is sent, and its Call-ID must stay unchanged until the answer comes.
 */
#include "gb28181/down/device_control.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "gb28181/common/call_table.h"
#include "gb28181/common/ids.h"
#include "gb28181/down/answer.h"
#include "gb28181/down/udp_sender.h"
#include "logger/log.h"

namespace zeri::gb28181::down {
ZLOG_FILE_TARGET()

namespace {

// Call-ID -> a command that waits for its answer.
common::CallTable<DevicePtzInfo>& GB28181_PTZ_CALLID_LIST() {
    // One table for the whole process, built on first use; the language makes that first
    // construction safe across threads.
    static common::CallTable<DevicePtzInfo> list;
    return list;
}

}  // namespace

// True from the moment the message is built, before it is sent, until a failed send or the
// matching answer takes the record.
bool ptz_pending(std::string_view call_id) { return GB28181_PTZ_CALLID_LIST().contains(call_id); }

// The match is exact and case-sensitive: "UP" finds its code, "up" gets the empty view. The views
// point at literals, so callers may keep them.
std::string_view ptz_cmd(std::string_view command) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCommands{{
        {"UP", "A50F01080081003E"},
        {"DOWN", "A50F01040081003A"},
        {"LEFT", "A50F010281000038"},
        {"RIGHT", "A50F010181000037"},
        {"ZOOMIN", "A50F0110000010D5"},
        {"ZOOMOUT", "A50F0120000010E5"},
        {"STOP", "A50F0100000000B5"},
    }};
    for (const auto& [word, cmd] : kCommands)
        if (word == command) return cmd;
    return {};
}

std::expected<common::SipMessage, std::string> make_ptz_message(std::string_view sip_ip, std::uint16_t sip_port,
                                                                std::string_view target_id,
                                                                std::string_view target_domain,
                                                                std::string_view from_user,
                                                                std::string_view from_domain,
                                                                std::string_view body_device_id,
                                                                std::string_view command) {
    // Both checks that can fail come before the record is stored, so an error leaves nothing in
    // the table.
    if (!common::is_gb_id(target_id) || !common::is_gb_id(body_device_id))
        return std::unexpected(std::string("the device id is not 20 digits"));
    auto via = common::make_via(sip_ip, sip_port, common::make_branch());
    if (!via) return std::unexpected(via.error());
    common::SipMessage m;
    m.method = "MESSAGE";
    m.uri = fmt::format("sip:{}@{}", target_id, target_domain);
    m.body = fmt::format(
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Control>\n<CmdType>DeviceControl</CmdType>\n<SN>{}</SN>\n"
        "<DeviceID>{}</DeviceID>\n<PTZCmd>{}</PTZCmd>\n<Info>\n<ControlPriority>5</ControlPriority>\n</Info>\n"
        "</Control>",
        common::make_sn(), body_device_id, ptz_cmd(command));
    const auto call_id = common::make_call_id();
    m.add("Via", std::move(*via));
    m.add("Max-Forwards", "70");
    m.add("From", fmt::format("<sip:{}@{}>;tag={}", from_user, from_domain, common::make_tag()));
    m.add("To", fmt::format("<{}>", m.uri));
    m.add("Call-ID", call_id);
    m.add("Content-Type", "Application/MANSCDP+xml");
    m.add("CSeq", "1 MESSAGE");
    m.add("Content-Length", std::to_string(m.body.size()));
    m.add("Server", std::string(kServerName));
    // A STOP is not recorded, so its own 200 finds nothing and the exchange ends there; recorded,
    // each STOP would trigger another.
    if (command != "STOP") {
        // Filled by position, and nearly all fields are strings: a swapped pair would still
        // compile. The last one, the destination, stays empty until send_ptz sets it.
        DevicePtzInfo info{std::string(target_id),   std::string(target_domain), std::string(body_device_id),
                           std::string(sip_ip),      std::string(from_user),     std::string(from_domain),
                           std::string(command),     sip_port,                   {}};
        GB28181_PTZ_CALLID_LIST().put(call_id, std::move(info));
    }
    return m;
}

std::expected<void, std::string> send_ptz(const common::SipMessage& message, std::string_view target,
                                          std::string_view local, bool is_debug) {
    // Noted before sending, because the answer may arrive at once and is matched against this
    // address.
    if (const auto* call_id = message.header("Call-ID"))
        GB28181_PTZ_CALLID_LIST().update(*call_id, [&](DevicePtzInfo& info) { info.target = std::string(target); });
    auto sent = send(message.to_string(), target, local, is_debug);
    if (!sent) {
        // Nothing will answer a command that never left.
        if (const auto* call_id = message.header("Call-ID")) GB28181_PTZ_CALLID_LIST().take(*call_id);
    }
    return sent;
}

void on_ptz_answer(const std::string& call_id, const std::string& peer, std::string_view local, bool is_debug) {
    // Only the device the command went to may end it; a retransmitted 200 finds nothing.
    const auto info = GB28181_PTZ_CALLID_LIST().take_if(call_id, [&](const DevicePtzInfo& ptz) { return ptz.target == peer; });
    if (!info) return;
    // Rebuilt from the record with a new Call-ID, so the STOP is a request of its own.
    auto stop = make_ptz_message(info->sip_ip, info->sip_port, info->target_id, info->target_domain, info->from_user,
                                 info->from_domain, info->body_device_id, "STOP");
    if (!stop) {
        ZLOG_WARN("We meet exception when make sip device control request: {}", stop.error());
        return;
    }
    (void)send(stop->to_string(), peer, local, is_debug);
}

}  // namespace zeri::gb28181::down
