// A running orvane in a temporary working directory, for HTTP integration tests.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "support/curl.h"
#include "support/process.h"

namespace zeri::test {

struct OrvaneOptions {
    // Copy example/conf/Application_*.json templates into conf/.
    bool templates = true;
    // Extra edits of server.json / engine.json before the start.
    std::function<void(boost::json::object& server, boost::json::object& engine)> edit;
    // Points `engine_server` at 127.0.0.1:<port> (a FakeEngine, say) before `edit` runs.
    std::optional<std::uint16_t> engine_port;
    // Files to lay down before the start, relative to the working directory.
    std::vector<std::pair<std::string, std::string>> files;
    // Environment variables set for the process (TMPDIR, say).
    std::vector<std::pair<std::string, std::string>> env;
};

class Orvane {
public:
    explicit Orvane(OrvaneOptions opts = {});
    ~Orvane();

    const std::filesystem::path& dir() const { return dir_.path(); }
    TempDir& tmp() { return dir_; }
    std::uint16_t config_port() const { return config_; }
    std::uint16_t rest_port() const { return rest_; }
    std::uint16_t web_port() const { return web_; }
    std::uint16_t vod_port() const { return vod_; }
    std::uint16_t udp_port() const { return udp_; }
    std::string config_url(std::string_view path) const;  // "http://127.0.0.1:<port>" + path
    std::string rest_url(std::string_view path) const;
    std::string web_url(std::string_view path) const;

    // Sends a request to the configuration server (JSON content type when a body is given).
    CurlResponse cs(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) const;
    CurlResponse rs(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) const;

    std::string read(const std::filesystem::path& rel) const { return dir_.read(rel); }
    bool exists(const std::filesystem::path& rel) const;
    OrvaneProcess& process() { return *proc_; }
    // SIGKILL, and the process reaped so its id is free again.
    void kill();
    // A start on the same working directory and fresh ports; the options' files are not laid
    // down again.
    void restart();

private:
    bool start(const OrvaneOptions& opts);

    OrvaneOptions opts_;
    // The gateway's media port blocks this instance holds against other test processes (another
    // suite run beside this one names the same ranges); released after the process has gone.
    std::vector<int> media_blocks_;
    TempDir dir_;
    std::uint16_t config_ = 0, rest_ = 0, web_ = 0, vod_ = 0, udp_ = 0;
    std::unique_ptr<OrvaneProcess> proc_;
};

// The reply envelope {"code":N,"message":"..."} as our servers write it (text without escapes).
std::string message(long code, std::string_view text);

// Polls `pred` for up to `timeout`; true as soon as it holds. The limit is only for what never
// comes: a busy machine or a sanitized build may take long.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::minutes(1));

}  // namespace zeri::test
