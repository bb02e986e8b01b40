#include "vlive/scheduler.h"

#include <chrono>

#include "core/runtime.h"
#include "logger/log.h"
#include "util/ascii.h"
#include "vlive/registry.h"

namespace zeri::vlive {
ZLOG_TARGET("zeri::vlive");

namespace {

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && util::iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::vector<DuePublication> due_publications(std::uint64_t now) {
    std::vector<DuePublication> due;
    for (const auto& key : VLIVE_PLAN_LIST().keys()) {
        auto list = VLIVE_PLAN_LIST().find(key);
        if (!list) continue;
        const auto slash = key.find('/');
        if (slash == std::string::npos) continue;
        std::lock_guard lock(list->mu);
        for (const auto& plan : list->plans) {
            if (plan.id.empty() || plan.file_dir.empty()) continue;
            if (now < plan.start || now >= plan.end_or_default()) continue;
            std::vector<std::string> files;
            for (const auto& name : plan.file_name)
                if (!name.empty()) files.push_back(name);
            if (files.empty()) continue;
            PublisherKind kind;
            if (ends_with_ignoring_case(files.front(), ".mp4")) {
                kind = PublisherKind::Mp4;
                files.resize(1);
            } else if (ends_with_ignoring_case(files.front(), ".ts")) {
                kind = PublisherKind::Ts;
            } else {
                continue;
            }
            due.push_back({kind, key.substr(0, slash), key.substr(slash + 1), plan.id, plan.file_dir,
                           std::move(files), plan.end_or_default(), plan.is_loop});
        }
    }
    return due;
}

void start(std::string host, std::uint16_t port, std::uint32_t connect_timeout_ms,
           std::uint32_t reconnect_interval_ms) {
    runtime::every(std::chrono::seconds(5), std::nullopt,
                   [host = std::move(host), port, connect_timeout_ms,
                    reconnect_interval_ms]() -> runtime::Task<void> {
                       // The file publishers come with the RTMP client; until then a tick only tells.
                       for (const auto& p : due_publications(unix_now())) {
                           ZLOG_DEBUG("due plan {} of {}/{} : {} {} files from {} until {} to {}:{} ({} ms, {} ms)",
                                      p.plan_id, p.app_name, p.stream_name,
                                      p.kind == PublisherKind::Mp4 ? "mp4" : "ts", p.files.size(), p.file_dir, p.end,
                                      host, port, connect_timeout_ms, reconnect_interval_ms);
                       }
                       co_return;
                   });
}

}  // namespace zeri::vlive
