#include "cs/server/input_push.h"

#include "common/registry.h"
#include "core/values.h"
#include "cs/server/input_push_settings.h"
#include "cs/server/security_protect.h"
#include "logger/log.h"
#include "net/extract.h"
#include "util/text.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::server {

namespace {


// The push word each pushed source type accepts, and the refusal naming it; RTSP_PUSH takes any.
struct PushRule {
    std::string_view source_type;
    std::string_view accepted;  // empty: no rule
    std::string_view refusal;
};
constexpr PushRule kPushRules[] = {
    {"RTMP_PUSH", "RTMPPUSH", "This application is only for the protocol 'RTMPPUSH' !"},
    // A GB28181 application is fed by the gateway over RTMP, hence the same word.
    {"GB28181", "RTMPPUSH", "This application is only for the protocol 'G28181PUSH' !"},
    {"WEBRTC", "WEBRTCPUSH", "This application is only for the protocol 'WEBRTCPUSH' !"},
    {"RTSP_PUSH", "", ""},
};

constexpr GuardTexts kGuardTexts{
    .section = "ingest",
    .log_target = kLogTarget,
    .token_warning = "Security Token Authentication Fail!",
    .subject = "push",
    .rejected = "the push request was rejected by user backend system!",
    .rejected_warning = "the push request was rejected by user backend system!",
};

const PushRule* rule_of(const boost::json::value& doc) {
    const auto* type = core::at_path(doc, {"source_type"});
    if (!type || !type->is_string()) return nullptr;
    for (const auto& r : kPushRules)
        if (type->get_string() == r.source_type) return &r;
    return nullptr;
}

// What a publisher's checks and reply read from one version of the document. Made once per
// version, shared by the threads.
struct PushView : common::AppView {
    explicit PushView(const common::AppVersion& version)
        : rule(rule_of(version.doc())),
          guard(settings_of(version.doc(), kGuardTexts.section)),
          reply(version.doc(), version.name()) {}
    const PushRule* rule;
    Settings guard;
    PublishReply reply;
};

const boost::json::value kNoArgs = boost::json::object();

}  // namespace

net::Task<net::Response> on_input_push(net::Request& req) {
    auto info = net::json_body<PushInfo>(req);
    if (!info) co_return std::move(info.error());
    const std::string_view type = info->type ? std::string_view(*info->type) : std::string_view();

    // Held to the reply: the checks below may wait for the user's backend, and the reply reads the view.
    const auto version = common::APP_CONF_LIST().current(info->app);
    if (!version) {
        ZLOG_WARN("a stream is tried to push into an application : {} , but the application isn't exist at all!",
                  info->app);
        co_return net::reply_message(404, "the app is not exist!");
    }
    const PushView& view = version->view<PushView>();

    const PushRule* rule = view.rule;
    if (!rule) co_return net::reply_message(500, "It is not allowed to push stream to this application!");
    // The engine sends its words in upper case: only another spelling needs upper-casing.
    if (!rule->accepted.empty() && type != rule->accepted && !util::UpperCased(type).is(rule->accepted))
        co_return net::reply_message(500, rule->refusal);

    const Requester who{info->app, info->stream, info->remote_ip, info->args ? *info->args : kNoArgs};
    auto refusal = co_await admit(view.guard, who, kGuardTexts);
    if (refusal) co_return std::move(*refusal);

    co_return net::reply_text(200, view.reply.of(info->stream), "application/json");
}

}  // namespace zeri::cs::server
