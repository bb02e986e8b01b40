/*
 * Answers a request for one application's document with its shared keys starred out. get_app_info
 * decodes and checks the name, loads the document as an object, has mask_secrets edit that copy in
 * memory and replies with it; the file itself is not written.
 */
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/app_conf.h"
#include "cs/app/common.h"
#include "cs/app/records.h"
#include "logger/log.h"
#include "net/url.h"
#include "util/names.h"
#include "util/printable.h"

ZLOG_FILE_TARGET()

namespace zeri::cs::app {

namespace {

using ConfKeyPath = std::array<std::string_view, 3>;  // "" ends a shorter path

constexpr ConfKeyPath kStoredSharedKey{"security", "shared_key", ""};
constexpr std::array<ConfKeyPath, 2> kLiveSharedKeys{{
    {"ingest", "security", "shared_key"},
    {"playback", "security", "shared_key"},
}};

// Stops without a word at a missing key or a non-object, so a document lacking that section passes
// unchanged.
void mask(boost::json::object& doc, const ConfKeyPath& path) {
    boost::json::object* obj = &doc;
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto it = obj->find(path[i]);
        if (it == obj->end()) return;
        // In kStoredSharedKey the empty third entry makes index 1 the last. For a full path the
        // size test comes first, so path[3] is never read.
        bool last = i + 1 == path.size() || path[i + 1].empty();
        if (last) {
            auto* text = it->value().if_string();
            // An empty key stays empty, so the reply still shows that none is set.
            if (text && !text->empty()) *text = "******";
            return;
        }
        obj = it->value().if_object();
        if (!obj) return;
    }
}

// Stream-token keys never leave the server through this route.
void mask_secrets(boost::json::object& doc) {
    mask(doc, kStoredSharedKey);
    if (zeri::common::app_kind(doc) != zeri::common::AppKind::Live) return;
    for (const auto& path : kLiveSharedKeys) mask(doc, path);
}

}  // namespace

net::Task<net::Response> get_app_info(net::Request& req) {
    std::string name = net::percent_decode(req.param("app_name"));
    // a name that can never be an application is answered before anything logs it unescaped
    if (!util::is_valid_name(name)) {
        ZLOG_WARN("prepare to get infomation of an application : {} , but it isn't exist at all!", util::printable(name));
        co_return net::reply_message(404, "Application is not exist!");
    }
    auto doc = load_app_document(
        name, {.missing_warning_prefix = "prepare to get infomation of an application : ", .log_target = kLogTarget});
    if (!doc) co_return std::move(doc.error());
    mask_secrets(*doc);
    co_return net::reply_data(*doc);
}

}  // namespace zeri::cs::app
