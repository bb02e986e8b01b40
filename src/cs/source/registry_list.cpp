#include "cs/source/registry_list.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/registry.h"
#include <boost/asio/io_context.hpp>

#include "common/runtime.h"

namespace zeri::cs::source::registry_list {

namespace {

struct Queues {
    std::mutex mu;
    // an application has an entry while a drainer runs for it
    std::unordered_map<std::string, std::deque<std::function<void()>>> pending;
};

Queues& queues() {
    static Queues q;
    return q;
}

// Runs one application's ops until its queue is empty; the queue lock is never held by an op.
void drain(const std::string& app) {
    auto& q = queues();
    for (;;) {
        std::function<void()> op;
        {
            std::lock_guard lk(q.mu);
            auto it = q.pending.find(app);
            if (it->second.empty()) {
                q.pending.erase(it);
                return;
            }
            op = std::move(it->second.front());
            it->second.pop_front();
        }
        try {
            op();
        } catch (...) {
            report_panic(std::current_exception());
        }
    }
}

boost::json::array* list_of(boost::json::object& entry, std::string_view list_key) {
    auto it = entry.find(list_key);
    return it == entry.end() ? nullptr : it->value().if_array();
}

}  // namespace

std::optional<std::size_t> find_named(const boost::json::array& list, std::string_view name_key, std::string_view name) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto* obj = list[i].if_object();
        if (!obj) continue;
        auto it = obj->find(name_key);
        if (it != obj->end() && it->value().is_string() && it->value().get_string() == name) return i;
    }
    return std::nullopt;
}

void put(std::string_view app, std::string_view list_key, std::string_view name_key, std::string_view name,
         boost::json::object doc, WhenMissing missing) {
    common::APP_CONF_LIST().edit(std::string(app), [&](boost::json::object& entry) {
        auto* list = list_of(entry, list_key);
        if (!list) return;
        if (auto at = find_named(*list, name_key, name)) (*list)[*at] = std::move(doc);
        else if (missing == WhenMissing::Append) list->emplace_back(std::move(doc));
    });
}

void remove(std::string_view app, std::string_view list_key, std::string_view name_key, std::string_view name) {
    common::APP_CONF_LIST().edit(std::string(app), [&](boost::json::object& entry) {
        auto* list = list_of(entry, list_key);
        if (!list) return;
        if (auto at = find_named(*list, name_key, name)) list->erase(list->begin() + static_cast<std::ptrdiff_t>(*at));
    });
}

void schedule(const boost::asio::any_io_executor& ex, std::string app, std::function<void()> op) {
    auto& q = queues();
    bool start = false;
    {
        std::lock_guard lk(q.mu);
        auto [it, inserted] = q.pending.try_emplace(app);
        it->second.push_back(std::move(op));
        start = inserted;
    }
    if (!start) return;  // the running drainer takes it, in order
    runtime::spawn(ex, [app = std::move(app)]() -> runtime::Task<void> {
        drain(app);
        co_return;
    });
}

void schedule(std::string app, std::function<void()> op) {
    schedule(runtime::main_context().get_executor(), std::move(app), std::move(op));
}

}  // namespace zeri::cs::source::registry_list
