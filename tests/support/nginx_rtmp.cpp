/*
 * Runs a private nginx for a test, with its configuration, logs and recordings all below one
 * temporary directory. The constructor writes the configuration, spawns the process and returns
 * once the chosen port shows up as listening. From then on the wait functions learn of publishes
 * and disconnects by polling nginx's error log. The destructor stops and reaps the process before
 * the directory member is destroyed.
 */
#include "support/nginx_rtmp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace zeri::test {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// Whether something listens on 127.0.0.1:port, read from /proc rather than by connecting, so
// that nginx's log holds no client of ours.
bool listening(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    const std::string local = fmt::format("0100007F:{:04X}", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        // State 0A is LISTEN; a mere connection on the same local address does not count.
        if (address == local && state == "0A") return true;
    }
    return false;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// because the search advances by its length.
std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace

bool NginxRtmp::available() { return fs::exists(kNginx) && fs::exists(kModule); }

NginxRtmp::NginxRtmp() : NginxRtmp(Options{}) {}

NginxRtmp::NginxRtmp(Options options) : options_(std::move(options)) {
    fs::create_directories(record_dir());
    const fs::path root = dir_.path();
    // One process, in the foreground, everything below the test's directory. No http block, so
    // nginx needs none of its temporary paths. Players get the publisher's own onMetaData
    // ("meta copy"), so a test that plays the stream reads back what was published.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The port is free when picked but not reserved until nginx binds it, so each attempt
        // takes a new one and rewrites the configuration.
        port_ = free_tcp_port();
        const std::string record = options_.record
                                       ? fmt::format("      record all;\n      record_path {};\n", record_dir().string())
                                       : std::string();
        dir_.write("nginx.conf", fmt::format(R"(load_module {module};
daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/error.log info;
events {{ worker_connections 256; }}
rtmp {{
  server {{
    listen 127.0.0.1:{port};
    chunk_size 4096;
    application {app} {{
      live on;
      meta copy;
{record}    }}
  }}
}}
)",
                                             fmt::arg("module", kModule), fmt::arg("root", root.string()),
                                             fmt::arg("port", port_), fmt::arg("app", options_.app),
                                             fmt::arg("record", record)));
        const std::string conf = (root / "nginx.conf").string();
        const std::string prefix = root.string() + "/";
        const std::string log = (root / "error.log").string();
        const std::string out = (root / "stdout.txt").string();
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // -e sends what nginx logs before it has read the configuration to the same error.log.
        const char* argv[] = {kNginx, "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(), nullptr};
        const int err = ::posix_spawn(&pid_, kNginx, &actions, nullptr, const_cast<char**>(argv), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so errno is not consulted.
        if (err != 0) throw std::runtime_error(std::string("cannot start nginx: ") + std::strerror(err));

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (listening(port_)) return;
            int status = 0;
            // A non-zero result means nginx has exited and is now reaped; its id may be reused, so
            // pid_ is reset and nothing signals it later.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // most likely the port was taken meanwhile: another one
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Only an nginx that exited is retried. One still running without listening after ten
        // seconds ends the attempts.
        if (pid_ > 0) break;
    }
    const std::string why = dir_.read("stdout.txt") + error_log();
    // The destructor does not run when the constructor throws, so a child still alive must be
    // killed and reaped here.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ADD_FAILURE() << "nginx with the rtmp module did not start:\n" << why;
    throw std::runtime_error("nginx did not start");
}

NginxRtmp::~NginxRtmp() {
    // kill() with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid gives 0 while nginx still runs and its id once reaped. After five seconds SIGKILL
    // ends the wait.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string NginxRtmp::url(std::string_view stream) const {
    return fmt::format("rtmp://127.0.0.1:{}/{}/{}", port_, options_.app, stream);
}

fs::path NginxRtmp::recording(std::string_view stream) const { return record_dir() / (std::string(stream) + ".flv"); }

std::string NginxRtmp::error_log() const { return dir_.read("error.log"); }

// The count covers the whole log since the start, not just what is added during the call: a test
// expecting a second disconnect passes 2. The log is read before the deadline is checked, so a
// zero wait still looks once.
bool NginxRtmp::wait_log_count(std::string_view needle, std::size_t count, std::chrono::milliseconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (count_of(error_log(), needle) >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool NginxRtmp::wait_disconnects(std::size_t count, std::chrono::milliseconds wait) const {
    return wait_log_count("disconnect, client", count, wait);
}

bool NginxRtmp::wait_publishes(std::size_t count, std::chrono::milliseconds wait) const {
    // No stream name is matched, so publishes of different streams add up.
    return wait_log_count(" publish: name=", count, wait);
}

}  // namespace zeri::test
