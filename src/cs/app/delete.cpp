#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "common/app_conf.h"
#include "core/json.h"
#include "cs/app/common.h"
#include "cs/app/records.h"
#include "logger/log.h"
#include "net/url.h"
#include "util/names.h"

ZLOG_TARGET("zeri::cs::app::delete")

namespace fs = std::filesystem;

namespace zeri::cs::app {

net::Task<net::Response> delete_app(net::Request& req) {
    // clients percent-encode names into the path; decoding first lets "%2E%2E" meet the check as ".."
    std::string name = net::percent_decode(req.param("app_name"));
    // ".." or "a/b" never reach the removal; decoded control characters are logged escaped
    if (!util::is_valid_name(name)) {
        ZLOG_WARN("prepare to delete a application : {:?} ,but it isn't exist at all", name);
        co_return net::reply_message(404, "the app is not exist!");
    }
    if (!common::app_exists(name)) {
        ZLOG_WARN("prepare to delete a application : {} ,but it isn't exist at all", name);
        co_return net::reply_message(404, "the app is not exist!");
    }

    std::error_code ec;
    {
        // not in the middle of a save's rename; remove_all takes links inside as links
        std::lock_guard lk(json::file_mutex(common::app_document_path(name)));
        fs::remove_all(common::app_dir(name), ec);
    }
    if (ec) {
        ZLOG_ERROR("{}", ec.message());
        co_return net::reply_message(500, "delete application fail,internal error");
    }

    zeri::common::schedule_registry_update(name, zeri::common::RegistryOp::Remove);
    co_return net::reply_message(200, "delete app success!");
}

}  // namespace zeri::cs::app
