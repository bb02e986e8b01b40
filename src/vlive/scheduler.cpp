#include "vlive/scheduler.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <mutex>
#include <optional>

#include "util/ascii.h"
#include "vlive/registry.h"

namespace zeri::vlive {

namespace {

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && util::iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// What a due plan hands to its publisher, or nothing: no directory or file to read, a directory or
// name that may not be read, or a first name of neither kind.
std::optional<Publication> publication_of(const VPlan& plan, const Publishers& publishers) {
    if (plan.file_dir.empty() || !is_plan_dir(plan.file_dir)) return std::nullopt;
    std::vector<std::string> files;
    for (const auto& name : plan.file_name)
        if (!name.empty()) files.push_back(name);
    if (files.empty()) return std::nullopt;

    Publication p;
    if (ends_with_ignoring_case(files.front(), ".mp4")) {
        if (!publishers.mp4) return std::nullopt;
        p.kind = PublisherKind::Mp4;
        files.resize(1);
    } else if (ends_with_ignoring_case(files.front(), ".ts")) {
        if (!publishers.ts) return std::nullopt;
        p.kind = PublisherKind::Ts;
    } else {
        return std::nullopt;
    }
    for (const auto& name : files)
        if (!is_plan_file_name(name)) return std::nullopt;
    p.plan_id = plan.id;
    p.file_dir = plan.file_dir;
    p.files = std::move(files);
    p.end = plan.end_or_default();
    p.is_loop = plan.is_loop;
    return p;
}

// The publisher runs on `ex`; its claim goes when it returns or fails, whichever comes.
void spawn_publisher(const boost::asio::any_io_executor& ex, const Publisher& publisher, Publication p) {
    runtime::spawn(ex, [publisher, p = std::move(p)]() mutable -> runtime::Task<void> {
        struct ReleaseOnExit {
            std::shared_ptr<ChannelClaim> claim;
            ~ReleaseOnExit() { claim->release(); }
        } guard{p.claim};
        co_await publisher(std::move(p));
    });
}

// The channel's first due plan that may be published, with its claim; nothing when none is due
// or another publisher holds the channel.
std::optional<Publication> claim_due_plan(const std::string& key, PlanList& list, std::uint64_t now,
                                          const Publishers& publishers) {
    return list.read([&](const std::vector<VPlan>& plans) -> std::optional<Publication> {
        for (const auto& plan : plans) {
            if (plan.id.empty() || !plan.is_due(now)) continue;
            auto p = publication_of(plan, publishers);
            if (!p) continue;
            p->claim = VLIVE_CHANNEL_STATUS_LIST().claim(key);
            if (!p->claim) return std::nullopt;
            return p;
        }
        return std::nullopt;
    });
}

}  // namespace

void tick(std::uint64_t now, const RtmpTarget& target, const Publishers& publishers,
          const boost::asio::any_io_executor& ex) {
    for (const auto& key : VLIVE_PLAN_LIST().keys()) {
        if (VLIVE_CHANNEL_STATUS_LIST().contains(key)) continue;
        auto list = VLIVE_PLAN_LIST().find(key);
        if (!list) continue;
        const auto slash = key.find('/');
        if (slash == std::string::npos) continue;
        auto p = claim_due_plan(key, *list, now, publishers);
        if (!p) continue;
        p->app_name = key.substr(0, slash);
        p->stream_name = key.substr(slash + 1);
        p->target = target;
        spawn_publisher(ex, p->kind == PublisherKind::Mp4 ? publishers.mp4 : publishers.ts, std::move(*p));
    }
}

namespace {

// A coroutine of its own with its arguments copied into its frame: g++ 12 loses what a coroutine
// lambda captured.
runtime::Task<void> pass_now(RtmpTarget target, Publishers publishers) {
    const auto ex = co_await boost::asio::this_coro::executor;
    tick(unix_now(), target, publishers, ex);
}

}  // namespace

void start(RtmpTarget target, Publishers publishers) {
    runtime::every(std::chrono::seconds(5), std::nullopt,
                   [target = std::move(target), publishers = std::move(publishers)] {
                       return pass_now(target, publishers);
                   });
}

}  // namespace zeri::vlive
