#include "support/orvane_fixture.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zeri::test {

namespace {
// The media ports of the gateways of the tests are fixed ranges (the tests check the ports
// offered). Two test runs side by side would bind each other's: a block of 100 ports is held by
// one process at a time, through a lock file, while an instance whose gateway names it runs.
// Instances of one process share what it holds.
class MediaBlocks {
public:
    void hold(int block) {
        std::lock_guard lock(mu_);
        auto& [fd, users] = held_[block];
        if (users++ > 0) return;
        const auto dir = fs::temp_directory_path() / fmt::format("orvane-test-media-{}", ::getuid());
        std::error_code ec;
        fs::create_directories(dir, ec);
        fd = ::open((dir / fmt::format("{}.lock", block)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            int r;
            do r = ::flock(fd, LOCK_EX);
            while (r != 0 && errno == EINTR);
        }
    }
    void release(int block) {
        std::lock_guard lock(mu_);
        const auto it = held_.find(block);
        if (it == held_.end() || --it->second.second > 0) return;
        if (it->second.first >= 0) ::close(it->second.first);
        held_.erase(it);
    }

private:
    std::mutex mu_;
    std::map<int, std::pair<int, int>> held_;  // block -> lock file, instances holding it
};

MediaBlocks& media_blocks() {
    static MediaBlocks blocks;
    return blocks;
}

// The blocks of 100 of the media port range a gateway's settings name, in ascending order.
std::vector<int> media_blocks_of(const OrvaneOptions& opts) {
    static const std::regex range(R"re("port_range"\s*:\s*"([0-9]+)_([0-9]+)")re");
    for (const auto& [rel, content] : opts.files) {
        std::smatch m;
        if (rel != "conf/gb28181.json" || !std::regex_search(content, m, range)) continue;
        const int first = std::stoi(m[1]) / 100, last = std::stoi(m[2]) / 100;
        std::vector<int> blocks;
        for (int b = first; b <= last && b - first < 700; ++b) blocks.push_back(b);
        return blocks;
    }
    return {};
}
}  // namespace

Orvane::Orvane(OrvaneOptions opts) : opts_(std::move(opts)), media_blocks_(media_blocks_of(opts_)) {
    for (const int b : media_blocks_) media_blocks().hold(b);
    // Ports are picked free but another test process may take one before we bind it; our own
    // process has bound the three management ports once it prints the vod line (a failed bind
    // ends it before), so a start that dies first is retried on fresh ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(opts_)) return;
    }
    throw std::runtime_error("orvane did not start: " + (proc_ ? proc_->stdout_text() : std::string()));
}

void Orvane::kill() {
    proc_->signal(SIGKILL);
    proc_->wait_exit();
}

void Orvane::restart() {
    kill();
    opts_.files.clear();
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(opts_)) return;
    }
    throw std::runtime_error("orvane did not start again: " + (proc_ ? proc_->stdout_text() : std::string()));
}

bool Orvane::start(const OrvaneOptions& opts) {
    config_ = free_tcp_port();
    rest_ = free_tcp_port();
    web_ = free_tcp_port();
    vod_ = free_tcp_port();
    udp_ = free_udp_port();
    auto server = boost::json::parse(fmt::format(R"({{
        "log_level": "debug",
        "engine_server": {{"host": "127.0.0.1", "port": 1}},
        "config_server": {{"host": "127.0.0.1", "port": {}, "white_ip_list": "127.0.0.1"}},
        "rest_server": {{"host": "127.0.0.1", "port": {}, "white_ip_list": "", "black_ip_list": ""}},
        "web_server": {{"host": "127.0.0.1", "port": {}, "auth": ""}},
        "log_file": {{"keep_max_days": 7}}
    }})", config_, rest_, web_)).as_object();
    auto engine = boost::json::parse(fmt::format(R"({{
        "logger": {{"udp": {{"port": {}}}}},
        "servers": {{"http": {{"host": "0.0.0.0", "port": 8000}}, "vod": {{"host": "127.0.0.1", "port": {}}}}}
    }})", udp_, vod_)).as_object();
    if (opts.engine_port) server["engine_server"] = {{"host", "127.0.0.1"}, {"port", *opts.engine_port}};
    if (opts.edit) opts.edit(server, engine);
    dir_.write("conf/server.json", boost::json::serialize(server));
    dir_.write("conf/engine.json", boost::json::serialize(engine));
    if (opts.templates) {
        for (const auto& e : fs::directory_iterator(source_dir() / "example/conf")) {
            auto name = e.path().filename().string();
            if (name.starts_with("Application_"))
                fs::copy_file(e.path(), dir_.path() / "conf" / name, fs::copy_options::overwrite_existing);
        }
    }
    for (const auto& [rel, content] : opts.files) dir_.write(rel, content);
    proc_.reset();
    // An earlier attempt's lines stay in the log: this attempt's start where it ends now.
    std::error_code ec;
    const auto log_size = fs::file_size(dir_.path() / "logs/zeri-access.log", ec);
    const std::size_t log_start = ec ? 0 : log_size;
    proc_ = std::make_unique<OrvaneProcess>(dir_.path(), opts.env);
    bool bound = eventually(
        [&] { return !proc_->running() || proc_->stdout_text().find("vod server attempt bind addr :") != std::string::npos; });
    if (!bound || !proc_->running()) return false;
    for (auto port : {config_, rest_, web_})
        if (!proc_->wait_port(port)) return false;
    // The management ports take connections from their bind on, long before start-up is over:
    // the video-on-demand port and the gateway's SIP socket come later. Start-up is over once the
    // servers serve, and they watch for SIGTERM from then on.
    if (!proc_->wait_catching(SIGTERM, std::chrono::minutes(1))) return false;
    // A video-on-demand port that could not be bound is only a warning, and whatever took the
    // port meanwhile (another process of the test run) would answer in its place: start again.
    // The warning is written before the servers serve.
    if (exists("logs/zeri-access.log") &&
        read("logs/zeri-access.log").find("vod streaming server bind", log_start) != std::string::npos)
        return false;
    return true;
}

Orvane::~Orvane() {
    proc_.reset();
    for (const int b : media_blocks_) media_blocks().release(b);
}

std::string Orvane::config_url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", config_, path); }
std::string Orvane::rest_url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", rest_, path); }
std::string Orvane::web_url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", web_, path); }

namespace {
CurlResponse send(std::string method, std::string url, std::optional<std::string> body) {
    CurlRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    if (body) {
        req.headers.push_back("Content-Type: application/json");
        req.body = std::move(body);
    }
    return curl_perform(req);
}
}  // namespace

CurlResponse Orvane::cs(std::string method, std::string_view path, std::optional<std::string> body) const {
    return send(std::move(method), config_url(path), std::move(body));
}

CurlResponse Orvane::rs(std::string method, std::string_view path, std::optional<std::string> body) const {
    return send(std::move(method), rest_url(path), std::move(body));
}

bool Orvane::exists(const fs::path& rel) const {
    std::error_code ec;
    return fs::exists(dir_.path() / rel, ec);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::string message(long code, std::string_view text) {
    return fmt::format(R"({{"code":{},"message":"{}"}})", code, text);
}

}  // namespace zeri::test
