// What start-up settles once and hands to the servers' applications and to the periodic tasks,
// instead of each of them reading a process-wide value: a test builds its own.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::core {

class MemoryShare;

// How often the timed tasks run and how long they wait. The defaults are the product's; a
// test run may shorten them (ZERI_PERIODS) so that it need not wait them out.
struct Periods {
    // A playback session unused this long is removed by the sweep, which runs this often.
    std::chrono::milliseconds vod_session_idle = std::chrono::seconds(30);
    std::chrono::milliseconds vod_session_sweep = std::chrono::seconds(2);
    // How long an INVITE to a device may go without a final answer (RFC 3261 timer B).
    std::chrono::milliseconds invite_answer = std::chrono::seconds(32);
    // The gateway's passes: inviting the channels that are not started, saving the device file.
    std::chrono::milliseconds invite_pass = std::chrono::seconds(5);
    std::chrono::milliseconds device_save = std::chrono::seconds(5);
    // The cascade's pass that numbers the channels it reports to its superior.
    std::chrono::milliseconds cascade_numbering = std::chrono::seconds(10);
    // How long a relayed exchange with each peer server may take, body included.
    std::chrono::milliseconds relay_deadline_config = std::chrono::seconds(7);
    std::chrono::milliseconds relay_deadline_engine = std::chrono::seconds(7);
    std::chrono::milliseconds relay_deadline_rest = std::chrono::seconds(8);
    // How long every server waits for a client that takes none of its reply before it cuts it off.
    std::chrono::milliseconds reply_idle = std::chrono::seconds(30);
};

// `text` is "name=milliseconds" pairs separated by commas, each replacing that period of `base`
// (1 ms to one day). An unknown name, a bad number or a malformed pair is an error naming it;
// "" changes nothing.
std::expected<Periods, std::string> periods_from(std::string_view text, Periods base = {});

// Counts the product bounds its work by, where a test run may set a lower one (ZERI_BOUNDS) so
// that it need not build input as large as the product's bound to reach it. Unset: the product's.
struct Bounds {
    // The files of a peer's list that one recording synchronisation takes.
    std::optional<std::size_t> sync_peer_files;
    // The bytes the playback statistics hold at once (their memory share).
    std::optional<std::size_t> statistics_bytes;
};

// `text` is "name=number" pairs separated by commas (1 to 1000000000), read as periods_from reads
// its pairs.
std::expected<Bounds, std::string> bounds_from(std::string_view text, Bounds base = {});

struct Context {
    // Roots of the peers, "http://host:port/" as start-up derives them; empty: none known.
    std::string engine_root;
    std::string config_root;
    std::string rest_root;
    Periods periods;
    Bounds bounds;
    // Address lists of the configuration and REST servers, split into entries (util::prepare_list).
    std::vector<std::string> cs_ip_white_list;
    std::vector<std::string> rs_ip_white_list;
    std::vector<std::string> rs_ip_black_list;
    // How the console's login asks for the password ("digest" in any letter case, or clear text).
    std::string web_auth_method;
    // The web console listens on TLS: its session cookie is Secure, its default port 443.
    bool web_tls = false;
    // "http://host:port/" of the video-on-demand server; unset: no link to it can be made.
    std::optional<std::string> streaming_http_base_url;
    // What the playback statistics hold together at most, however many clients ask; unset: no bound.
    std::shared_ptr<MemoryShare> statistics_memory;
};

// No roots and the default periods: what a request sees that no server's application handed one.
const Context& default_context();

}  // namespace zeri::core
