// The application registries: name -> the current version of the application's document.
#pragma once
#include <atomic>
#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::common {

// What a route works out once from a version of a document (parsed settings, printed replies),
// kept with that version. A view is built from the version it belongs to and never changes.
class AppView {
public:
    virtual ~AppView() = default;
};

// One version of an application's document as the registry published it; never changed. A view
// of the version is built on its first use, by whichever thread comes first, and then shared by
// every thread for as long as the version lives.
class AppVersion {
public:
    AppVersion(std::string name, boost::json::value doc);
    ~AppVersion();
    AppVersion(const AppVersion&) = delete;
    AppVersion& operator=(const AppVersion&) = delete;

    const std::string& name() const { return name_; }
    // An object.
    const boost::json::value& doc() const { return doc_; }
    // True once the registry has let the version go: replaced, removed or cleared.
    bool retired() const { return retired_.load(std::memory_order_relaxed); }

    // The View of this version, `View(const AppVersion&)`, made on the first call. Two threads
    // that come at once may both build one; the first to finish is kept, the other dropped.
    template <class View>
    const View& view() const {
        if (const AppView* made = find_view(&view_key<View>)) return static_cast<const View&>(*made);
        return static_cast<const View&>(keep_view(&view_key<View>, std::make_unique<const View>(*this)));
    }

private:
    // One per kind of view: its address tells the kinds apart.
    template <class View>
    static constexpr char view_key = 0;
    // The views made so far, newest first; a node once linked is never unlinked or changed.
    struct ViewNode {
        const void* key;
        std::unique_ptr<const AppView> view;
        const ViewNode* next;
    };
    const AppView* find_view(const void* key) const {
        for (const ViewNode* n = views_.load(std::memory_order_acquire); n; n = n->next)
            if (n->key == key) return n->view.get();
        return nullptr;
    }
    const AppView& keep_view(const void* key, std::unique_ptr<const AppView> made) const;

    friend class AppRegistry;
    const std::string name_;
    const boost::json::value doc_;
    mutable std::atomic<const ViewNode*> views_{nullptr};
    // Set under the registry's write lock when the registry lets the version go.
    mutable std::atomic<bool> retired_{false};
};

// A map behind a reader-writer lock. The lock is held for one operation and never across a
// suspension point. Each entry is an immutable version shared with its readers: an edit publishes
// a changed copy in its place, so a reader keeps the version it took for as long as it holds it.
class AppRegistry {
public:
    using Version = std::shared_ptr<const AppVersion>;

    void insert(const std::string& name, boost::json::object doc);
    bool remove(const std::string& name);
    std::optional<boost::json::object> get(const std::string& name) const;
    // The current version, held; null when there is none.
    Version find(std::string_view name) const;
    // The current version for the hot routes, held for as long as the caller keeps the handle
    // (across suspensions, beside other look-ups); null when there is none. Each thread keeps the
    // versions it has read, checked against a generation that every change bumps, and hands out
    // references counted on its own: the threads share no lock or counter while the registry
    // stands still, and the versions themselves are shared, one copy each.
    // A thread keeps what it read from a registry that has ended until the thread ends; the
    // process-wide registries never end.
    Version current(std::string_view name) const;
    bool contains(const std::string& name) const;
    std::vector<std::string> names() const;
    // Copy of every entry, in name order.
    std::vector<std::pair<std::string, boost::json::object>> snapshot() const;
    // Runs `fn` on a copy of one entry under the write lock, the copy then replacing it; false when
    // there is no such entry.
    bool edit(const std::string& name, const std::function<void(boost::json::object&)>& fn);
    // Runs `fn` on every entry under the read lock (keep it short, no I/O).
    void for_each(const std::function<void(const std::string&, const boost::json::object&)>& fn) const;
    std::size_t size() const;
    void clear();

    AppRegistry();
    AppRegistry(const AppRegistry&) = delete;
    AppRegistry& operator=(const AppRegistry&) = delete;

private:
    // Under the write lock: `old` leaves the registry.
    void retire(const Version& old) { old->retired_.store(true, std::memory_order_relaxed); }
    void changed() { generation_.fetch_add(1, std::memory_order_release); }

    mutable std::shared_mutex mu_;
    std::map<std::string, Version, std::less<>> map_;
    // Bumped by every change after the versions it let go are marked, so a thread that sees the
    // new generation also sees which of the versions it keeps are gone.
    std::atomic<std::uint64_t> generation_{0};
    const std::uint64_t id_;  // tells the threads' copies of different registries apart
};

AppRegistry& APP_CONF_LIST();
AppRegistry& VOD_APP_CONF_LIST();

}  // namespace zeri::common
