#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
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
#include "util/paths.h"
#include "util/printable.h"

ZLOG_FILE_TARGET()

namespace fs = std::filesystem;

namespace zeri::cs::app {

net::Task<net::Response> delete_app(net::Request& req) {
    // clients percent-encode names into the path; decoding first lets "%2E%2E" meet the check as ".."
    std::string name = net::percent_decode(req.param("app_name"));
    // ".." or "a/b" never reach the removal; decoded control characters are logged escaped
    if (!util::is_valid_name(name)) {
        ZLOG_WARN("prepare to delete a application : {} ,but it isn't exist at all", util::printable(name));
        co_return net::reply_message(404, "the app is not exist!");
    }
    if (!app_exists(name)) {
        ZLOG_WARN("prepare to delete a application : {} ,but it isn't exist at all", name);
        co_return net::reply_message(404, "the app is not exist!");
    }

    // One rename takes the whole application away, under the lock that its saves, sources and
    // forwards take too; what is left to remove has a temporary name that start-up clears, should
    // this run be killed before it is gone. A link is moved as a link.
    const fs::path aside = json::temp_path_beside(app_dir(name));
    {
        std::lock_guard lk(app_mutex(name));
        if (!app_exists(name)) {
            ZLOG_WARN("prepare to delete a application : {} ,but it isn't exist at all", name);
            co_return net::reply_message(404, "the app is not exist!");
        }
        if (::rename(app_dir(name).c_str(), aside.c_str()) != 0) {
            ZLOG_ERROR("{}", std::generic_category().message(errno));
            co_return net::reply_message(500, "delete application fail,internal error");
        }
    }
    // taken apart from conf/ down, never through a link; the application is gone already, the rest
    // goes at the next start
    const util::Fd conf(::open(aside.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto removed = conf ? util::remove_beneath(conf.get(), aside.filename().string())
                              : std::expected<void, int>(std::unexpected(errno));
    // Already gone is done, as a recursive removal takes it.
    if (!removed && removed.error() != ENOENT) ZLOG_ERROR("{}", std::generic_category().message(removed.error()));

    zeri::common::schedule_registry_update(name, zeri::common::RegistryOp::Remove);
    co_return net::reply_message(200, "delete app success!");
}

}  // namespace zeri::cs::app
