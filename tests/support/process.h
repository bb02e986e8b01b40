// Runs the real orvane binary in a temporary working directory for integration tests.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeri::test {

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Writes a file below the directory (parents created).
    void write(const std::filesystem::path& rel, std::string_view content) const;
    std::string read(const std::filesystem::path& rel) const;

private:
    std::filesystem::path path_;
};

// A TCP port that was free a moment ago on 127.0.0.1 (bound to 0 and released).
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();
// True when something accepts TCP connections on 127.0.0.1:port.
bool tcp_port_open(std::uint16_t port);
// True when a UDP socket of this host is bound to `port` on any IPv4 address, read from /proc
// so that no datagram of ours reaches whoever holds it.
bool udp_port_bound(std::uint16_t port);
// What waits to be read on that socket (what the kernel counts for it, more than the datagrams'
// bytes: an empty datagram counts too); nullopt when none is bound.
std::optional<std::size_t> udp_queued(std::uint16_t port);
// True while a TCP connection to 127.0.0.1:port (from `peer_port`, when given) is open on the side
// that accepted it (established, or its peer gone and it not yet closed), read from /proc as
// udp_port_bound is.
bool tcp_connection_open(std::uint16_t port, std::optional<std::uint16_t> peer_port = std::nullopt);
// The id of a process that has ended and been reaped: no running process has it (for a while).
pid_t dead_pid();

// The orvane binary (from ORVANE_BIN, set by CTest).
std::filesystem::path orvane_binary();
// The project's source directory (from ZERI_SOURCE_DIR).
std::filesystem::path source_dir();

class OrvaneProcess {
public:
    // Starts orvane with `workdir` as its working directory; stdout goes to workdir/stdout.txt.
    // `env` sets or replaces variables of the environment it inherits.
    explicit OrvaneProcess(const std::filesystem::path& workdir,
                           const std::vector<std::pair<std::string, std::string>>& env = {});
    ~OrvaneProcess();  // stops it when still running; a sanitizer report fails the test
    OrvaneProcess(const OrvaneProcess&) = delete;
    OrvaneProcess& operator=(const OrvaneProcess&) = delete;

    // Waits for the process to end; nullopt on time-out. The value is the exit status
    // (128 + signal number when killed by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until 127.0.0.1:port accepts connections (or the process ended).
    bool wait_port(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::minutes(1));
    // Waits until the process has a handler of its own for `sig` (start-up sets them last).
    bool wait_catching(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int sig);
    bool running();
    std::string stdout_text() const;
    // The first sanitizer report in the output and all that follows it, if any.
    std::optional<std::string> sanitizer_report();
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path workdir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace zeri::test
