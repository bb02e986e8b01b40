// The log files of logs/ grouped by day, with the retention asked of the configuration server.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/json.h"
#include "core/values.h"
#include "rs/relay.h"
#include "rs/server/handlers.h"
#include "util/files.h"

namespace zeri::rs::server {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kWords[] = {"zeri-access", "zeri-error", "qor-service"};
constexpr std::string_view kDatedPrefixes[] = {"qor-service.log.", "zeri-access.log.", "zeri-error.log."};

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// The day a log file belongs to by its name: the rest after a dated prefix (taken off as often
// as it repeats), today for the two logs being written, "" for anything else.
std::string log_day(std::string_view name, std::string_view today_text) {
    for (auto prefix : kDatedPrefixes) {
        if (!name.starts_with(prefix)) continue;
        while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
        return std::string(name);
    }
    if (name == "zeri-access.log" || name == "zeri-error.log") return std::string(today_text);
    return {};
}

// Files of `dir` counted as logs, by day in byte order; inside a day in listing order.
bj::array list_log_files(const fs::path& dir, std::string_view today_text) {
    std::map<std::string, bj::array, std::less<>> days;
    util::for_each_named(dir, [&](const fs::directory_entry&, const std::string& name) {
        const fs::path path = dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return;  // links followed
        if (std::none_of(std::begin(kWords), std::end(kWords),
                         [&](std::string_view w) { return name.find(w) != std::string::npos; }))
            return;
        const auto size = fs::file_size(path, ec);
        bj::object file;
        file["file_name"] = name;
        file["file_size"] = ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
        days[log_day(name, today_text)].push_back(std::move(file));
    });
    bj::array list;
    for (auto& [day, files] : days) {
        bj::object entry;
        entry["day"] = day;
        entry["list"] = std::move(files);
        list.push_back(std::move(entry));
    }
    return list;
}

net::Task<net::Response> get_log_info(net::Request& req) {
    Call call{.method = net::GET,
              .url = req.context->config_root + "v1/cs/server/logInfo",
              .log_target = "zeri::rs::server::get_log_info"};
    const auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(call));
    if (auto refusal = relay::refusal(answer, {.failed = "get log info failed,internal error"})) co_return std::move(*refusal);
    auto doc = json::parse(answer->body);
    if (!doc) co_return net::reply_message(500, "get log info failed");
    bj::value keep = nullptr;
    if (const auto* k = zeri::core::at_path(*doc, {"data", "keep_max_days"})) keep = *k;
    bj::object data;
    data["keep_max_days"] = std::move(keep);
    data["list"] = list_log_files("logs", today());
    co_return net::reply_data(data);
}

}  // namespace zeri::rs::server
