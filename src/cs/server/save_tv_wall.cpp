/*
 * Saves the TV wall settings by passing the request and kSpec to save_settings. The four keys have
 * the same names in the body and at the top level of tvwall.json. streams is a single row of
 * Kind::Array, so the table says nothing about what its elements must look like.
 */
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::save_tv_wall");

namespace {
const Row kRows[] = {
    {{"protocol"}, Kind::Text, {"protocol"}},
    {{"layout"}, Kind::Text, {"layout"}},
    {{"streams"}, Kind::Array, {"streams"}},
    {{"ratio"}, Kind::Text, {"ratio"}},
};

const SaveSpec kSpec{
    .file = "tvwall.json",
    .log_target = kLogTarget,
    .rows = kRows,
    .when_missing = WhenMissing::Create,
    .missing_reply = {},
    .read_failed_log = {},
    .parse_failed_log = {},
    .write_failed = "save tv wall setting fail,internal error",
    .replace_failed = "save save tv wall setting fail,internal error",
    .saved = "success to save tv wall setting!",
};
}  // namespace

net::Task<net::Response> save_tv_wall(net::Request& req) { co_return save_settings(req, kSpec); }

}  // namespace zeri::cs::server
