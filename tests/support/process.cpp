#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zeri::test {

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() / ("orvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempDir::write(const fs::path& rel, std::string_view content) const {
    auto p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempDir::read(const fs::path& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {
// Whether `port` (0: any) can be bound now; the port bound, or 0.
std::uint16_t bound_port(int type, std::uint16_t port) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::uint16_t got = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) got = ntohs(a.sin_port);
    }
    ::close(fd);
    return got;
}

// Ports are picked below the range the kernel hands out by itself: a port picked there can be
// given to some other test's outgoing connection before the server binds it. The fixed media
// ranges of the GB28181 tests (30000 on) stay clear too.
std::uint16_t picked_port(int type) {
    static const int top = [] {
        int low = 32768;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
        return std::min(low, 30000) - 1;
    }();
    constexpr int kBottom = 10000;
    if (top - kBottom >= 1000) {
        static std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(kBottom, top);
        for (int attempt = 0; attempt < 100; ++attempt)
            if (const auto port = bound_port(type, static_cast<std::uint16_t>(pick(random)))) return port;
    }
    return bound_port(type, 0);
}

// The kernel may give a port it just gave again once its socket is closed: a test asking for a
// server's several ports in a row must not get one twice, so a process hands out each port once.
std::uint16_t free_port(int type) {
    static std::mutex mu;
    static std::set<std::pair<int, std::uint16_t>> handed;
    std::lock_guard lock(mu);
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        port = picked_port(type);
        if (handed.insert({type, port}).second) break;
    }
    return port;
}
}  // namespace

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

bool tcp_port_open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

namespace {
// The line of /proc/net/udp of the socket bound to `port` on an IPv4 address, in its fields.
std::optional<std::vector<std::string>> udp_socket_fields(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    const std::string suffix = fmt::format(":{:04X}", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (fields.size() > 4 && fields[1].size() == 8 + suffix.size() && fields[1].ends_with(suffix)) return fields;
    }
    return std::nullopt;
}
}  // namespace

bool udp_port_bound(std::uint16_t port) { return udp_socket_fields(port).has_value(); }

std::optional<std::size_t> udp_queued(std::uint16_t port) {
    const auto fields = udp_socket_fields(port);
    if (!fields) return std::nullopt;
    const std::string& queues = (*fields)[4];  // "tx_queue:rx_queue", hexadecimal
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
}

bool tcp_connection_open(std::uint16_t port, std::optional<std::uint16_t> peer_port) {
    const std::string suffix = fmt::format(":{:04X}", port);
    const std::string peer = peer_port ? fmt::format(":{:04X}", *peer_port) : std::string();
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // 01 established, 08 close-wait: the accepting side still holds its descriptor
            if (local.ends_with(suffix) && remote.ends_with(peer) && (state == "01" || state == "08")) return true;
        }
    }
    return false;
}

fs::path orvane_binary() {
    if (const char* p = std::getenv("ORVANE_BIN")) return p;
    // beside the test binary in the build tree
    return fs::read_symlink("/proc/self/exe").parent_path() / "orvane";
}

fs::path source_dir() {
    const char* p = std::getenv("ZERI_SOURCE_DIR");
    return p ? fs::path(p) : fs::path(ZERI_SOURCE_DIR_DEFAULT);
}

OrvaneProcess::OrvaneProcess(const fs::path& workdir, const std::vector<std::pair<std::string, std::string>>& env)
    : workdir_(workdir) {
    auto bin = orvane_binary();
    auto out_path = workdir / "stdout.txt";
    // posix_spawn, not fork: copying the page tables of a sanitized test process cost more than
    // many a test.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        const auto name = var.substr(0, var.find('='));
        if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; })) vars.emplace_back(var);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int err = ::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error(std::string("cannot start orvane: ") + std::strerror(err));
}

OrvaneProcess::~OrvaneProcess() {
    // SIGINT stops the servers at once and the process ends as in service, so the sanitizers'
    // checks at exit (leaks) run; one that does not end is killed.
    if (running()) {
        ::kill(pid_, SIGINT);
        if (!wait_exit(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
    }
    if (auto report = sanitizer_report())
        ADD_FAILURE() << "orvane (pid " << pid_ << ") reported a sanitizer finding:\n" << *report;
}

std::optional<std::string> OrvaneProcess::sanitizer_report() {
    // Every sanitizer's report holds "Sanitizer:" ("ERROR: AddressSanitizer:", "SUMMARY:
    // UndefinedBehaviorSanitizer:", ...); 66 is the exit status the test environment gives them.
    auto text = stdout_text();
    auto at = text.find("Sanitizer:");
    if (at != std::string::npos) {
        auto line = text.rfind('\n', at);
        return text.substr(line == std::string::npos ? 0 : line + 1);
    }
    if (!running() && status_ == 66) return "exit status 66 with no report in its output";
    return std::nullopt;
}

bool OrvaneProcess::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return r == 0;
}

std::optional<int> OrvaneProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool OrvaneProcess::wait_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return false;
        if (tcp_port_open(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool OrvaneProcess::wait_catching(int sig, std::chrono::milliseconds timeout) {
    auto caught = [&] {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
        return 0ull;
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (caught()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void OrvaneProcess::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

std::string OrvaneProcess::stdout_text() const {
    std::ifstream in(workdir_ / "stdout.txt", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace zeri::test
