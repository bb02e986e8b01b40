// nginx with its RTMP module, started by a test on a free loopback port, recording every stream
// published to its application into a directory of its own (as <stream>.flv; nginx writes no
// onMetaData into it, but hands the publisher's own to players). The ingest the publishers are
// tested against.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/process.h"

namespace zeri::test {

class NginxRtmp {
public:
    struct Options {
        std::string app = "live";
        bool record = true;
    };

    // Starts nginx and waits for its port; fails the test (and throws) when it does not come up.
    NginxRtmp();
    explicit NginxRtmp(Options options);
    ~NginxRtmp();  // stops nginx
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    // Whether nginx and the module are installed (scripts/install-deps.sh test installs both).
    static bool available();

    std::uint16_t port() const { return port_; }
    const std::string& app() const { return options_.app; }
    // rtmp://127.0.0.1:<port>/<app>/<stream>
    std::string url(std::string_view stream) const;
    std::filesystem::path record_dir() const { return dir_.path() / "record"; }
    // Where nginx records `stream`.
    std::filesystem::path recording(std::string_view stream) const;

    // nginx's own log (info level): connects, publishes, disconnects.
    std::string error_log() const;
    // Waits until nginx has seen `count` clients disconnect, so their recordings are closed.
    bool wait_disconnects(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
    // Waits until nginx has accepted `count` publishes.
    bool wait_publishes(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

private:
    bool wait_log_count(std::string_view needle, std::size_t count, std::chrono::milliseconds wait) const;

    Options options_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zeri::test
