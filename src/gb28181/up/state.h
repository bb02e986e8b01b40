// The cascade's shared state: the registration with the superior platform, the requests still
// waiting for their answer, and the numbers under which local channels are shown upwards.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zeri::gb28181::up {

// Unanswered keep-alives after which the registration counts as lost.
inline constexpr unsigned kMaxUnansweredKeepAlives = 3;

// Each member takes the lock for one step.
class RegistToSuperInfo {
public:
    using Clock = std::chrono::steady_clock;

    void note_request(const std::string& call_id, std::uint32_t cseq, std::string method);
    // True when the response answers a request of ours still waiting; a final one ends the wait.
    bool answers(const std::string& call_id, std::uint32_t cseq, const std::string& method, bool final);
    bool is_registered();
    void set_registered(std::uint32_t expires);
    void clear();
    // Whether a REGISTER is due at `now` (the first one, a retry, or the renewal); when it is,
    // the next is due `retry` later unless a 200 sets the renewal first.
    bool take_register_turn(Clock::time_point now, Clock::duration retry);
    enum class KeepAlive { not_registered, lost, send };
    // A keep-alive about to go: `lost` once kMaxUnansweredKeepAlives went unanswered, else it
    // counts as unanswered until keep_alive_answered().
    KeepAlive take_keep_alive_turn();
    void keep_alive_answered();

private:
    struct Pending {
        std::uint32_t cseq = 0;
        std::string method;
        Clock::time_point sent;
    };

    std::mutex mu_;
    bool registered_ = false;
    Clock::time_point renew_at_{};  // half the granted Expires after the 200
    Clock::time_point next_try_{};  // while not registered
    unsigned unanswered_keep_alives_ = 0;
    std::map<std::string, Pending> pending_;  // Call-ID -> the request of ours it belongs to
};

RegistToSuperInfo& GB28181_REGIST_TO_SUPER_INFO();

// device id + "_" + channel id -> its number for the superior; entries are never removed and the
// numbers never repeat.
class CascadeChannelList {
public:
    bool numbered(const std::string& key);
    enum class Give { given, taken, numbered };
    // Gives `key` the `number` unless the number is given already (`taken`) or the key has one
    // (`numbered`).
    Give give(const std::string& key, std::string number);
    // True the first time for `key`: a channel without a number is warned about once.
    bool first_warning(const std::string& key);
    std::vector<std::string> values();
    std::map<std::string, std::string> numbers();
    void clear();

private:
    std::mutex mu_;
    std::map<std::string, std::string> numbers_;
    std::set<std::string> taken_;
    std::set<std::string> warned_;
};

CascadeChannelList& GB28181_CASCADE_CHANNEL_LIST();

}  // namespace zeri::gb28181::up
