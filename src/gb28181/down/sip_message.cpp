/*
 * Turns a device's MESSAGE into its 200 answer and, on the way, applies the body to the shared
 * device registry or hands it to the catalog code. The body is first brought to UTF-8 and sorted
 * by its CmdType text, and the sender is the user part of the From URI. A sender with a malformed
 * id or without a registration still gets the 200; only its body is ignored.
 */
#include "gb28181/down/sip_message.h"

#include "gb28181/common/catalog_xml.h"
#include "gb28181/common/ids.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/answer.h"
#include "gb28181/down/catalog.h"
#include "gb28181/down/sip_register.h"
#include "logger/log.h"

namespace zeri::gb28181::down {
ZLOG_FILE_TARGET()

using common::SipMessage;

namespace {

std::string from_user(const SipMessage& req) {
    const auto* from = req.header("From");
    if (!from) return {};
    auto na = common::parse_name_addr(*from);
    if (!na) return {};
    auto uri = common::parse_sip_uri(na->uri);
    return uri ? uri->user : std::string();
}

bool is_registered(const std::string& device_id) {
    return common::GB28181_DEVICE_LIST().contains(device_id);
}

}  // namespace

MessageKind message_kind(std::string_view body) {
    // A plain substring search, not an XML parse: the element has to be written exactly so, and a
    // space inside the tag or another letter case gives Other.
    if (body.find("<CmdType>Keepalive</CmdType>") != std::string_view::npos) return MessageKind::KeepAlive;
    if (body.find("<CmdType>Catalog</CmdType>") != std::string_view::npos) return MessageKind::Catalog;
    return MessageKind::Other;
}

bool refresh_device(const std::string& device_id) {
    return common::GB28181_DEVICE_LIST().refresh(device_id, now_seconds());
}

std::expected<SipMessage, std::string> make_message_response(const SipMessage& req) {
    auto body = common::manscdp_body_to_utf8(req.body);
    if (!body) return std::unexpected(std::string("the message body is neither utf-8 nor a declared GB2312, GBK or GB18030 text"));
    // Built before the body is acted on, so a request that cannot be answered changes nothing in
    // the registry.
    auto answer = make_plain_answer(req, 200, "OK");
    if (!answer) return answer;

    const auto device_id = from_user(req);
    const auto kind = message_kind(*body);
    if (kind == MessageKind::Other) return answer;
    if (!common::is_gb_id(device_id)) {
        ZLOG_WARN("ignore a message from a device id that is not 20 digits");
        return answer;
    }
    if (kind == MessageKind::KeepAlive) {
        if (!refresh_device(device_id))
            ZLOG_INFO("received keep alive message from device {}, but it is not registered, ignore it", device_id);
        return answer;
    }
    if (!is_registered(device_id)) {
        ZLOG_INFO("received catalog message from device {}, but it is not registered, ignore it", device_id);
        return answer;
    }
    // A missing Call-ID or CSeq does not stop the catalog; an empty string goes along in its
    // place.
    const auto* call_id = req.header("Call-ID");
    const auto* cseq = req.header("CSeq");
    take_catalog_message(device_id, std::move(*body),
                         {call_id ? *call_id : std::string(), cseq ? *cseq : std::string()});
    return answer;
}

}  // namespace zeri::gb28181::down
