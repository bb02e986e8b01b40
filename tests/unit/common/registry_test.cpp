// The registry's versions and their views: one shared copy per version, seen by every thread,
// alive for as long as anyone holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <utility>
#include <thread>
#include <vector>

#include "common/registry.h"

// Named, not anonymous: the test files are compiled in batches.
namespace registry_test {

namespace json = boost::json;
using zeri::common::AppRegistry;
using zeri::common::AppVersion;
using zeri::common::AppView;

std::int64_t n_of(const AppVersion* v) { return v ? v->doc().at("n").as_int64() : -1; }
std::int64_t n_of(const AppRegistry::Version& v) { return n_of(v.get()); }

// A view that records how many of its kind live, and what it read from its version.
struct Counted : AppView {
    static inline std::atomic<int> alive{0};
    static inline std::atomic<int> made{0};
    explicit Counted(const AppVersion& v) : n(v.doc().at("n").as_int64()), name(v.name()) {
        ++alive;
        ++made;
    }
    ~Counted() override { --alive; }
    std::int64_t n;
    std::string name;
};

// A second kind of view of the same versions.
struct Doubled : AppView {
    explicit Doubled(const AppVersion& v) : n(2 * v.doc().at("n").as_int64()) {}
    std::int64_t n;
};

// Five more kinds: the number of kinds has no bound.
template <int I>
struct Kind : AppView {
    explicit Kind(const AppVersion& v) : n(I * v.doc().at("n").as_int64()) {}
    std::int64_t n;
};
using FiveKinds = std::integer_sequence<int, 1, 2, 3, 4, 5>;
template <int... I>
std::vector<std::int64_t> kind_values(const AppVersion& v, std::integer_sequence<int, I...>) {
    return {v.view<Kind<I>>().n...};
}
template <int... I>
std::vector<const AppView*> kind_views(const AppVersion& v, std::integer_sequence<int, I...>) {
    return {&v.view<Kind<I>>()...};
}
std::vector<std::int64_t> times_one_to_five(std::int64_t n) { return {n, 2 * n, 3 * n, 4 * n, 5 * n}; }

// One long-lived thread that runs what it is given, in order, the way a server worker does: what
// it keeps from one call to the next is what is under test.
class Worker {
public:
    Worker() : thread_([this] { run(); }) {}
    ~Worker() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    template <class F>
    auto operator()(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lk(mu_);
            tasks_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return done_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.erase(tasks_.begin());
            lk.unlock();
            task();
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> tasks_;
    bool done_ = false;
    std::thread thread_;
};

// A version replaced while a request holds it stays whole for that request; the threads' kept
// versions let it go at their next look, and it is freed when the last holder lets go.
TEST(AppRegistryVersions, AVersionReplacedWhileHeldStaysValid) {
    AppRegistry r;
    Worker other;
    r.insert("live", json::object{{"n", 1}});
    auto held = r.current("live");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->view<Counted>().n, 1);
    // The other thread reads the very same version: one copy, shared.
    EXPECT_EQ(other([&] { return r.current("live").get(); }), held.get());

    // The registry's own reference: what the version's life hangs on, whoever holds a handle.
    const std::weak_ptr<const AppVersion> old = r.find("live");
    ASSERT_EQ(old.lock(), held);
    const Counted* old_view = &held->view<Counted>();
    for (const auto& change : std::vector<std::function<void()>>{
             [&] { r.edit("live", [](json::object& o) { o["n"] = 2; }); },
             [&] { r.insert("live", json::object{{"n", 3}}); },
         }) {
        change();
        EXPECT_EQ(n_of(r.current("live")), n_of(r.find("live").get()));
        EXPECT_EQ(other([&] { return n_of(r.current("live")); }), n_of(r.find("live").get()));
        EXPECT_TRUE(held->retired());
        EXPECT_EQ(held->doc().at("n"), 1);
        EXPECT_EQ(&held->view<Counted>(), old_view);
        EXPECT_EQ(old_view->n, 1);
    }
    EXPECT_EQ(r.current("live")->view<Counted>().n, 3);
    EXPECT_FALSE(old.expired());
    held.reset();
    EXPECT_TRUE(old.expired());  // neither thread kept it once they had looked again
}

// What a request that waits does: it holds its handle while other requests on its thread look
// the application up again, after it was replaced or removed. The handle alone keeps the version
// and its view whole, wherever it is let go, and the version goes with the last handle.
TEST(AppRegistryVersions, AHandleOutlivesAChangeAndLaterLooksOnItsThread) {
    Worker other;
    for (const auto& change : std::vector<std::function<void(AppRegistry&)>>{
             [](AppRegistry& r) { r.insert("live", json::object{{"n", 2}}); },
             [](AppRegistry& r) { r.edit("live", [](json::object& o) { o["n"] = 2; }); },
             [](AppRegistry& r) { r.remove("live"); },
             [](AppRegistry& r) { r.clear(); },
         }) {
        for (const bool let_go_elsewhere : {false, true}) {
            AppRegistry r;
            r.insert("live", json::object{{"n", 1}});
            r.insert("vod", json::object{{"n", 7}});
            auto held = r.current("live");
            ASSERT_TRUE(held);
            const Counted& view = held->view<Counted>();
            const std::weak_ptr<const AppVersion> version = r.find("live");
            change(r);
            for (int i = 0; i < 3; ++i) {  // the other requests of the thread, in between
                const auto now = r.current("live");
                EXPECT_NE(now.get(), held.get());
                if (now) { EXPECT_EQ(now->view<Counted>().n, 2); }
                (void)r.current("vod");
            }
            EXPECT_TRUE(held->retired());
            EXPECT_EQ(held->doc().at("n"), 1);
            EXPECT_EQ(&held->view<Counted>(), &view);
            EXPECT_EQ(view.n, 1);
            EXPECT_EQ(view.name, "live");
            EXPECT_FALSE(version.expired());
            if (let_go_elsewhere)
                other([h = std::move(held)]() mutable { h.reset(); });
            else
                held.reset();
            EXPECT_TRUE(version.expired());
        }
    }
}

TEST(AppRegistryVersions, ARemovedApplicationIsGoneForEveryThread) {
    AppRegistry r;
    Worker other;
    r.insert("live", json::object{{"n", 1}});
    r.insert("vod", json::object{{"n", 7}});
    auto held = r.current("live");
    EXPECT_EQ(other([&] { return n_of(r.current("live")); }), 1);

    EXPECT_TRUE(r.remove("live"));
    EXPECT_FALSE(r.remove("live"));
    EXPECT_EQ(r.current("live"), nullptr);
    EXPECT_EQ(other([&] { return r.current("live"); }), nullptr);
    EXPECT_EQ(r.find("live"), nullptr);
    EXPECT_TRUE(held->retired());
    EXPECT_EQ(held->view<Counted>().n, 1);  // still whole for its holder
    EXPECT_EQ(n_of(r.current("vod")), 7);    // others stay

    // The same name again is a new version, never the removed one.
    r.insert("live", json::object{{"n", 2}});
    EXPECT_EQ(other([&] { return n_of(r.current("live")); }), 2);
    EXPECT_NE(r.current("live").get(), held.get());

    const std::weak_ptr<const AppVersion> vod = r.find("vod");
    r.clear();
    EXPECT_EQ(r.current("live"), nullptr);
    EXPECT_EQ(other([&] { return r.current("vod"); }), nullptr);
    EXPECT_TRUE(vod.expired());
}

// A thread that has kept a version picks up every later change on its next look, whichever
// registry call made it.
TEST(AppRegistryVersions, AThreadPicksUpEachChangeOnItsNextLook) {
    AppRegistry r;
    Worker a, b;
    const auto both_see = [&](std::int64_t n) {
        EXPECT_EQ(a([&] { return n_of(r.current("live")); }), n);
        EXPECT_EQ(b([&] { return n_of(r.current("live")); }), n);
        EXPECT_EQ(a([&] { return r.current("live").get(); }), b([&] { return r.current("live").get(); }));
    };
    r.insert("live", json::object{{"n", 1}});
    both_see(1);
    both_see(1);
    EXPECT_TRUE(r.edit("live", [](json::object& o) { o["n"] = 2; }));
    both_see(2);
    // a change to another application leaves this one as it was, still shared
    r.insert("other", json::object{{"n", 9}});
    both_see(2);
    EXPECT_THROW(r.edit("live", [](json::object& o) {
        o["n"] = 3;
        throw std::runtime_error("half done");
    }), std::runtime_error);
    both_see(2);
    r.insert("live", json::object{{"n", 4}});
    both_see(4);
}

// Each version has one view of each kind, made on first use and shared by the threads; a new
// version makes its own, and a view goes with its version once the threads have looked again.
TEST(AppRegistryViews, OnePerVersionSharedByTheThreads) {
    const int alive_before = Counted::alive;
    {
        AppRegistry r;
        Worker other;
        r.insert("live", json::object{{"n", 1}});
        const Counted* mine = &r.current("live")->view<Counted>();
        EXPECT_EQ(other([&] { return &r.current("live")->view<Counted>(); }), mine);
        EXPECT_EQ(mine->name, "live");
        EXPECT_EQ(r.current("live")->view<Doubled>().n, 2);  // another kind, its own slot
        EXPECT_EQ(&r.current("live")->view<Counted>(), mine);

        r.edit("live", [](json::object& o) { o["n"] = 5; });
        EXPECT_EQ(other([&] { return r.current("live")->view<Counted>().n; }), 5);
        EXPECT_EQ(r.current("live")->view<Doubled>().n, 10);
        EXPECT_EQ(Counted::alive, alive_before + 1);  // the first version's went with it

        r.clear();
        EXPECT_EQ(r.current("live"), nullptr);
        EXPECT_EQ(other([&] { return r.current("live"); }), nullptr);
        EXPECT_EQ(Counted::alive, alive_before);
    }
}

// Each kind of view has its own, however many kinds there are, whichever thread made it first;
// a new version makes its own and a held one keeps its.
TEST(AppRegistryViews, FiveKindsAndMoreEachTheirOwn) {
    AppRegistry r;
    Worker other;
    r.insert("live", json::object{{"n", 1}});
    auto first = r.current("live");
    EXPECT_EQ(other([&] { return kind_values(*r.current("live"), std::integer_sequence<int, 2, 4>{}); }),
              (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(kind_values(*first, FiveKinds{}), times_one_to_five(1));
    EXPECT_EQ(first->view<Counted>().n, 1);
    EXPECT_EQ(first->view<Doubled>().n, 2);
    const auto views = kind_views(*first, FiveKinds{});
    EXPECT_EQ(std::set<const AppView*>(views.begin(), views.end()).size(), 5u);
    EXPECT_EQ(other([&] { return kind_views(*r.current("live"), FiveKinds{}); }), views);

    r.edit("live", [](json::object& o) { o["n"] = 3; });
    EXPECT_EQ(other([&] { return kind_values(*r.current("live"), FiveKinds{}); }), times_one_to_five(3));
    EXPECT_EQ(kind_values(*r.current("live"), FiveKinds{}), times_one_to_five(3));
    EXPECT_EQ(kind_views(*first, FiveKinds{}), views);
    EXPECT_EQ(kind_values(*first, FiveKinds{}), times_one_to_five(1));
}

// Readers on several threads while a writer keeps changing the application: every reader sees a
// whole version whose views agree with its document, and held versions outlive the changes.
// (Run under the sanitizers, this is where a version freed too early would show.)
TEST(AppRegistryViews, ReadersAndAWriterAtOnce) {
    AppRegistry r;
    r.insert("live", json::object{{"n", 0}});
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            AppRegistry::Version held;
            for (int i = 0; !stop; ++i) {
                const auto v = r.current("live");
                if (!v) continue;
                if (v->view<Counted>().n != n_of(v) || v->view<Doubled>().n != 2 * n_of(v) ||
                    kind_values(*v, FiveKinds{}) != times_one_to_five(n_of(v)))
                    ++mismatches;
                if (i % 16 == 0) held = v;
                if (held && held->view<Counted>().n != n_of(held.get())) ++mismatches;
            }
        });
    for (int n = 1; n <= 2000; ++n) {
        if (n % 100 == 0) r.remove("live");
        if (n % 3 == 0) r.edit("live", [n](json::object& o) { o["n"] = n; });
        else r.insert("live", json::object{{"n", n}});
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace registry_test
