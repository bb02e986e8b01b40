/*
 * Turns a gateway failure into the HTTP reply of the route that met it, and decodes path
 * parameters for the same routes. A step either returns a reply of its own or leaves the switch
 * for the shared 500 at the end.
 */
#include "rs/device/common.h"

#include "logger/log.h"
#include "net/url.h"

namespace zeri::rs::device {

std::string id_param(const net::Request& req, std::string_view key) { return net::percent_decode(req.param(key)); }

net::Response failure_reply(const gb28181::Failure& failure, const FailureTexts& texts, std::string_view log_target) {
    using Step = gb28181::Failure::Step;
    switch (failure.step) {
        case Step::device:
            return net::reply_message(404, "the device is not exist");
        case Step::invitation:
            // An empty text means the route named no such case, so its general failure text
            // answers.
            if (!texts.no_invitation.empty()) return net::reply_message(500, texts.no_invitation);
            break;
        case Step::port:
            if (!texts.no_port.empty()) return net::reply_message(500, texts.no_port);
            break;
        case Step::build:
            // The gateway's reason goes to the log only; the client gets the route's general text.
            ZLOG_AT(logger::Level::WARN, log_target, "{} : {}", texts.build_lead, failure.text);
            break;
        case Step::send:
            ZLOG_AT(logger::Level::WARN, log_target, "{} : {}", texts.send_lead, failure.text);
            break;
        case Step::settings:
            break;
    }
    return net::reply_message(500, texts.failed);
}

}  // namespace zeri::rs::device
