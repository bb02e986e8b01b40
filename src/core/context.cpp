#include "core/context.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace zeri::core {

namespace {

using Member = std::chrono::milliseconds Periods::*;

constexpr std::array<std::pair<std::string_view, Member>, 9> kNames{{
    {"vod_session_idle", &Periods::vod_session_idle},
    {"vod_session_sweep", &Periods::vod_session_sweep},
    {"invite_answer", &Periods::invite_answer},
    {"invite_pass", &Periods::invite_pass},
    {"device_save", &Periods::device_save},
    {"cascade_numbering", &Periods::cascade_numbering},
    {"relay_deadline_config", &Periods::relay_deadline_config},
    {"relay_deadline_engine", &Periods::relay_deadline_engine},
    {"relay_deadline_rest", &Periods::relay_deadline_rest},
}};

constexpr std::int64_t kLongestMs = 24LL * 3600 * 1000;

}  // namespace

std::expected<Periods, std::string> periods_from(std::string_view text, Periods base) {
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view pair = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) return std::unexpected(fmt::format("not name=milliseconds : {}", pair));
        const auto name = pair.substr(0, eq);
        const auto number = pair.substr(eq + 1);
        std::int64_t ms = 0;
        const auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
        if (number.empty() || ec != std::errc() || at != number.data() + number.size() || ms < 1 || ms > kLongestMs)
            return std::unexpected(fmt::format("not a period in milliseconds : {}", pair));
        Member member = nullptr;
        for (const auto& [known, m] : kNames)
            if (known == name) member = m;
        if (!member) return std::unexpected(fmt::format("no such period : {}", name));
        base.*member = std::chrono::milliseconds(ms);
    }
    return base;
}

const Context& default_context() {
    static const Context defaults;
    return defaults;
}

}  // namespace zeri::core
