/*
 * Answers a request for one channel's plans with the array found in the stored document, or with
 * an empty array when channel_plans yields none.
 */
#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "logger/log.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

net::Task<net::Response> get_plan_list(net::Request& req) {
    auto doc = read_vlive(kLogTarget);
    if (!doc) co_return std::move(doc.error());
    boost::json::object* channel = nullptr;
    const auto* plans = channel_plans(*doc, id_param(req, "channel_id"), channel);
    co_return net::reply_list(plans ? *plans : boost::json::array());
}

}  // namespace zeri::cs::vlive
