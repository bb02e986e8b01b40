// One recorded file as raw bytes, for the recording synchronisation of a peer REST server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

ZLOG_TARGET("zeri::rs::server::download_recording")

namespace zeri::rs::server {

namespace {

namespace fs = std::filesystem;


// Reads the open file a piece of at most 4096 bytes at a time while the reply goes out; the file
// is never held whole. A read that fails or comes up short cuts the reply off.
class FileStreamer final : public net::BodySource {
public:
    FileStreamer(std::shared_ptr<const net::OpenFile> file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::span<const char> next(std::size_t max) override {
        buffer_.fill(0);
        const std::size_t want = std::min(max, buffer_.size());
        for (;;) {
            const ssize_t n = ::read(file_->fd(), buffer_.data(), want);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            return {buffer_.data(), static_cast<std::size_t>(n)};
        }
    }

private:
    std::shared_ptr<const net::OpenFile> file_;
    std::uint64_t size_;
    std::array<char, 4096> buffer_{};
};

net::Response not_found() {
    net::Response r = net::reply_text(404, "File not found");
    return r;
}

// The real recording roots of the live applications: where a peer's list can point.
std::vector<fs::path> record_roots() {
    std::vector<fs::path> roots;
    for (const auto& [name, doc] : common::APP_CONF_LIST().snapshot()) {
        const boost::json::value whole(doc);
        const auto root = core::text_at(whole, {"record", "path"}).value_or(std::string(kDefaultRecordRoot));
        std::error_code ec;
        auto real = fs::canonical(root, ec);
        // A root of "/" would hand out every file of the host.
        if (!ec && real != real.root_path()) roots.push_back(std::move(real));
    }
    return roots;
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
    const std::string joined = *q->file_path + "/" + name;
    std::optional<fs::path> real;
    if (util::is_valid_name(name) && q->file_path->find('\0') == std::string::npos) {
        for (const auto& root : record_roots()) {
            if (auto under = util::resolve_under(root, joined)) {
                real = std::move(*under);
                break;
            }
        }
    }
    // Never through a link on the last step, and only a regular file: the reply sends what this
    // open checked (non-blocking, so a FIFO cannot hold the worker).
    const int fd = real ? ::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    auto opened = fd >= 0 ? std::make_shared<const net::OpenFile>(fd) : nullptr;
    struct stat st {};
    if (!opened || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ZLOG_WARN("the file can not be accessed {}", util::printable(name));
        co_return not_found();
    }
    net::Response r;
    r.headers.set("Content-Type", "application/octet-stream");
    r.source = std::make_shared<FileStreamer>(std::move(opened), static_cast<std::uint64_t>(st.st_size));
    co_return r;
}

}  // namespace zeri::rs::server
