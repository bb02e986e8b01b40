// The caches of what was read from media files: several caches under one budget of bytes, the
// least recently used entry of any of them out first, entries keyed on the file's identity.
#include "file_format/cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string_view>

#include "file_format/mp4/segment.h"
#include "file_format/ts/meta.h"
#include "file_format/ts/segment.h"

// Named, not anonymous: the test files are compiled in batches.
namespace cache_test {

namespace ff = zeri::file_format;
using Blob = std::vector<char>;

constexpr ff::FileIdentity kFile{1, 2, 3, 4, 5};

std::size_t blob_bytes(const Blob& b) { return ff::heap_bytes(b); }

// Two caches of one store, whose budget holds `entries` entries of 1,000 bytes of a path of the
// same length.
struct Caches {
    explicit Caches(std::size_t entries) : store(entries * one_entry()) {}

    static std::size_t one_entry() {
        ff::SnapshotStore probe(std::size_t(-1));
        ff::SnapshotCache<Blob> cache(probe, blob_bytes);
        cache.put("/m/0", kFile, Blob(1000));
        return probe.bytes();
    }

    // "a/m/1" for the entry of /m/1 in cache a, for each one held (a look-up: it counts as a use).
    std::set<std::string> held() {
        std::set<std::string> out;
        for (int i = 0; i < 10; ++i) {
            const std::string path = "/m/" + std::to_string(i);
            if (a.get(path, kFile)) out.insert("a" + path);
            if (b.get(path, kFile)) out.insert("b" + path);
        }
        return out;
    }

    ff::SnapshotStore store;
    ff::SnapshotCache<Blob> a{store, blob_bytes};
    ff::SnapshotCache<Blob> b{store, blob_bytes};
};

TEST(SnapshotStore, HoldsWhatItsBudgetHoldsTheLeastRecentlyUsedOfAnyCacheGoingFirst) {
    const std::size_t one = Caches::one_entry();
    EXPECT_GT(one, 1000u);  // the bytes of the value, and what the entry costs beside them
    // From a store of three entries' room that holds a/m/1, b/m/2 and a/m/3, put in this order.
    struct Case {
        const char* what;
        void (*act)(Caches&);
        std::set<std::string> held;
    };
    const Case cases[] = {
        {"a fourth entry: the oldest goes", [](Caches& c) { c.b.put("/m/4", kFile, Blob(1000)); },
         {"b/m/2", "a/m/3", "b/m/4"}},
        {"a fourth entry after a use of the oldest: the least recently used goes, of the other cache",
         [](Caches& c) {
             (void)c.a.get("/m/1", kFile);
             c.b.put("/m/4", kFile, Blob(1000));
         },
         {"a/m/1", "a/m/3", "b/m/4"}},
        {"the same path in the other cache is another entry",
         [](Caches& c) { c.b.put("/m/1", kFile, Blob(1000)); },
         {"b/m/1", "b/m/2", "a/m/3"}},
        {"a replaced entry counts once, and as the newest",
         [](Caches& c) {
             c.a.put("/m/1", kFile, Blob(1000));
             c.b.put("/m/4", kFile, Blob(1000));
         },
         {"a/m/1", "a/m/3", "b/m/4"}},
        {"an entry that needs the room of two",
         [](Caches& c) { c.a.put("/m/6", kFile, Blob(1000 + Caches::one_entry())); },
         {"a/m/3", "a/m/6"}},
        {"one larger than the budget stays alone",
         [](Caches& c) { c.b.put("/m/7", kFile, Blob(4 * Caches::one_entry())); },
         {"b/m/7"}},
        {"... until the next",
         [](Caches& c) {
             c.b.put("/m/7", kFile, Blob(4 * Caches::one_entry()));
             c.a.put("/m/8", kFile, Blob(1000));
         },
         {"a/m/8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Caches caches(3);
        caches.a.put("/m/1", kFile, Blob(1000));
        caches.b.put("/m/2", kFile, Blob(1000));
        caches.a.put("/m/3", kFile, Blob(1000));
        EXPECT_EQ(caches.store.bytes(), 3 * one);
        c.act(caches);
        if (c.held.size() > 1) { EXPECT_LE(caches.store.bytes(), caches.store.budget()); }
        EXPECT_EQ(caches.store.size(), c.held.size());
        EXPECT_EQ(caches.held(), c.held);
    }
}

TEST(SnapshotStore, EntriesOfAnotherStateOfTheFileOrOfAFileGoneAreLetGo) {
    Caches c(10);
    auto kept = c.a.put("/m/1", kFile, Blob(1000, 'x'));
    c.b.put("/m/1", kFile, Blob(1000));
    c.a.put("/m/2", kFile, Blob(1000));
    const std::size_t full = c.store.bytes();

    // Another device, inode, size, second or nanosecond: a miss, and the entry is gone.
    const ff::FileIdentity changed[] = {
        {9, 2, 3, 4, 5}, {1, 9, 3, 4, 5}, {1, 2, 9, 4, 5}, {1, 2, 3, 9, 5}, {1, 2, 3, 4, 9}};
    for (const auto& other : changed) {
        c.a.put("/m/1", kFile, Blob(1000));
        EXPECT_EQ(c.a.get("/m/1", other), nullptr);
        EXPECT_EQ(c.a.get("/m/1", kFile), nullptr);
        EXPECT_EQ(c.store.bytes(), full - Caches::one_entry());
    }
    EXPECT_EQ(c.held(), (std::set<std::string>{"b/m/1", "a/m/2"}));

    // A file gone: its entries in every cache go, the others stay.
    c.a.put("/m/1", kFile, Blob(1000));
    c.store.drop("/m/1");
    c.store.drop("/m/9");  // nothing held
    EXPECT_EQ(c.held(), (std::set<std::string>{"a/m/2"}));
    EXPECT_EQ(c.store.bytes(), Caches::one_entry());

    // A snapshot handed out stays whole after its entry went.
    EXPECT_EQ(*kept, Blob(1000, 'x'));
}

// An eighth of what the process may use: its cgroup's limit where one is set (v2 or v1), else the
// machine's memory; never below 256 MiB nor above 4 GiB.
TEST(SnapshotStore, TheMediaCacheBudgetIsAnEighthOfTheMemoryWithinBounds) {
    constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
    constexpr std::string_view kV1 = "11:memory:/app\n4:cpu,cpuacct:/app\n1:name=systemd:/app\n";
    constexpr std::string_view kV1File = "/sys/fs/cgroup/memory/app/memory.limit_in_bytes";
    const struct Case {
        const char* name;
        std::optional<std::string_view> memory_max;  // the text of the limit file
        std::uint64_t physical;
        std::uint64_t budget;
        std::string_view groups = "0::/app\n";  // /proc/self/cgroup
        std::string_view limit_file = "/sys/fs/cgroup/app/memory.max";
    } cases[] = {
        {"a cgroup limit", "8589934592\n", 64 * GiB, 1 * GiB},
        {"a cgroup limit without a line end", "8589934592", 64 * GiB, 1 * GiB},
        {"a cgroup limit above the machine's memory", "137438953472\n", 16 * GiB, 2 * GiB},
        {"a small cgroup limit", "1073741824\n", 64 * GiB, 256 * MiB},
        {"a cgroup limit of 0", "0\n", 64 * GiB, 256 * MiB},
        {"a large cgroup limit", "68719476736\n", 256 * GiB, 4 * GiB},
        {"no cgroup file", std::nullopt, 16 * GiB, 2 * GiB},
        {"max: no limit", "max\n", 16 * GiB, 2 * GiB},
        {"garbage", "8 GiB\n", 16 * GiB, 2 * GiB},
        {"a negative number", "-1\n", 16 * GiB, 2 * GiB},
        {"empty", "", 16 * GiB, 2 * GiB},
        {"small physical memory", std::nullopt, 1 * GiB, 256 * MiB},
        {"large physical memory", "max\n", 256 * GiB, 4 * GiB},
        {"an eighth just inside the bounds", std::nullopt, 32 * GiB, 4 * GiB},
        {"physical memory unknown", std::nullopt, 0, 256 * MiB},
        {"v1: a limit", "8589934592\n", 64 * GiB, 1 * GiB, kV1, kV1File},
        {"v1: unlimited", "9223372036854771712\n", 16 * GiB, 2 * GiB, kV1, kV1File},
        {"v1: memory among other controllers", "8589934592\n", 64 * GiB, 1 * GiB, "7:cpu,memory,blkio:/app\n", kV1File},
        {"v1 in a container: its own group at the mount", "8589934592\n", 64 * GiB, 1 * GiB, "11:memory:/docker/4f3a\n",
         "/sys/fs/cgroup/memory/memory.limit_in_bytes"},
        {"v1 in the root group", "8589934592\n", 64 * GiB, 1 * GiB, "11:memory:/\n",
         "/sys/fs/cgroup/memory/memory.limit_in_bytes"},
        {"v1 without a memory controller", "8589934592\n", 16 * GiB, 2 * GiB, "4:cpu,cpuacct:/app\n", kV1File},
        {"v1 memory beside a v2 group without one", "8589934592\n", 64 * GiB, 1 * GiB, "11:memory:/app\n0::/app\n", kV1File},
    };
    for (const auto& c : cases) {
        const auto read = [&](const std::string& path) -> std::optional<std::string> {
            if (path != c.limit_file || !c.memory_max) return std::nullopt;
            return std::string(*c.memory_max);
        };
        EXPECT_EQ(ff::media_cache_budget(ff::memory_limit_text(c.groups, read), c.physical), c.budget) << c.name;
    }
}

// The four media caches share one store within that budget, and each entry counts what it holds.
TEST(SnapshotStore, TheMediaCachesShareOneBudget) {
    EXPECT_GE(ff::MEDIA_CACHE().budget(), ff::kMinMediaCacheBytes);
    EXPECT_LE(ff::MEDIA_CACHE().budget(), ff::kMaxMediaCacheBytes);
    const std::string path = "/cache/shared/a";
    const std::size_t before = ff::MEDIA_CACHE().bytes();
    ff::ts::add_psi_to_cache(path, kFile, {});
    ff::ts::add_segments_to_cache(path, kFile, std::vector<ff::ts::Segment>(10000));
    ff::mp4::Mp4Meta meta;
    meta.stsz.resize(20000);
    ff::mp4::add_segments_to_cache(path, kFile, std::vector<ff::mp4::Segment>(1000),
                                   ff::mp4::add_meta_to_cache(path, kFile, meta));
    const std::size_t tables = 10000 * sizeof(ff::ts::Segment) + 1000 * sizeof(ff::mp4::Segment) +
                               2 * 20000 * sizeof(ff::mp4::StszUnit);  // the record counted with each holder
    EXPECT_GE(ff::MEDIA_CACHE().bytes() - before, tables);
    EXPECT_LE(ff::MEDIA_CACHE().bytes() - before, tables + 4 * 4096);
    ff::MEDIA_CACHE().drop(path);
    EXPECT_EQ(ff::MEDIA_CACHE().bytes(), before);
    EXPECT_FALSE(ff::ts::get_psi(path, kFile));
    EXPECT_FALSE(ff::mp4::get_meta_from_cache(path, kFile));
}

}  // namespace cache_test
