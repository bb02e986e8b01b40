// One recorded file as raw bytes, for the recording synchronisation of a peer REST server.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "common/registry.h"
#include "core/values.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/server/handlers.h"
#include "rs/server/sync_plan.h"
#include "util/names.h"
#include "util/paths.h"
#include "util/printable.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::server {

namespace {

namespace fs = std::filesystem;


net::Response not_found() {
    net::Response r = net::reply_text(404, "File not found");
    return r;
}

// The recording roots of the live applications, where a peer's list can point: as written (made
// absolute) and real, for a peer that names its files either way.
struct RecordRoot {
    fs::path written, real;
};

std::vector<RecordRoot> record_roots() {
    std::vector<RecordRoot> roots;
    for (const auto& [name, doc] : common::APP_CONF_LIST().snapshot()) {
        const boost::json::value whole(doc);
        const auto root = core::text_at(whole, {"record", "path"}).value_or(std::string(kDefaultRecordRoot));
        std::error_code ec;
        auto real = fs::canonical(root, ec);
        // A root of "/" would hand out every file of the host.
        if (!ec && real != real.root_path()) roots.push_back({fs::absolute(root, ec).lexically_normal(), std::move(real)});
    }
    return roots;
}

// `path` below `base` by its text alone, or nothing.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
    fs::path rel = path.lexically_relative(base);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return rel;
}

}  // namespace

net::Task<net::Response> download(net::Request& req) {
    auto q = net::query_record<QueryInfo>(req);
    if (!q) co_return std::move(q.error());
    if (!q->file_path || !q->file_name) {
        ZLOG_WARN("the request url is invalid");
        co_return not_found();
    }
    const std::string& name = *q->file_name;
    std::optional<util::Fd> opened;
    if (util::is_valid_name(name) && q->file_path->find('\0') == std::string::npos) {
        std::error_code ec;
        const fs::path target = fs::absolute(*q->file_path + "/" + name, ec).lexically_normal();
        // Never through a link on the last step, and only below the root with every other link
        // followed; non-blocking, so a FIFO cannot hold the worker.
        for (const auto& root : record_roots()) {
            auto rel = below(target, root.real);
            if (!rel) rel = below(target, root.written);
            if (!rel) continue;
            if (auto fd = util::open_beneath(root.real, rel->native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK)) {
                opened = std::move(*fd);
                break;
            }
        }
    }
    struct stat st {};
    if (!opened || ::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ZLOG_WARN("the file can not be accessed {}", util::printable(name));
        co_return not_found();
    }
    net::Response r;
    r.headers.set("Content-Type", "application/octet-stream");
    r.file = std::make_shared<const net::OpenFile>(opened->release());
    co_return r;
}

}  // namespace zeri::rs::server
