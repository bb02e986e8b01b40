/*
 * Turns the application name in a request path into the registry's document, handed out only when
 * that document is a video-on-demand one.
 */
#include "ws/vod/app.h"

#include "common/app_conf.h"
#include "logger/log.h"
#include "net/url.h"
#include "util/names.h"
#include "util/printable.h"

namespace zeri::ws::vod {

std::string app_param(const net::Request& req) { return net::percent_decode(req.param("app_name")); }

common::AppRegistry::Version find_vod_app(std::string_view name, std::string_view warning_prefix,
                                          std::string_view log_target) {
    common::AppRegistry::Version app;
    // A name that fails the check leaves app null, so it ends in the same warning and null return
    // as an unknown one.
    if (util::is_valid_name(name)) app = common::VOD_APP_CONF_LIST().find(name);
    // the registry holds video-on-demand documents only; a document that says otherwise is not one
    if (app && app->doc().is_object() && common::app_kind(app->doc().get_object()) == common::AppKind::Vod) return app;
    ZLOG_AT(logger::Level::WARN, log_target, "{}{}", warning_prefix, util::printable(name));
    return nullptr;
}

}  // namespace zeri::ws::vod
