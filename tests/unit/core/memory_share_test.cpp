// The memory share and the mappings charged to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_share.h"
#include "core/page_arena.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace memory_share_test {

using zeri::core::MemoryShare;
using zeri::core::OverShare;
using zeri::core::PageArena;
using zeri::core::PageBlocks;
using zeri::core::PageText;

// Claims are let in in the order they came: one that would fit waits behind one that does not,
// so a large claim is not passed over for ever; a claim that leaves the line lets those behind
// it in; a granted claim grows from its grant, then from what is free, and gives back down to
// its grant until it keeps only what it uses.
TEST(MemoryShare, ClaimsComeInTheirOrderAndHoldWhatTheyUse) {
    MemoryShare share(100);
    auto a = share.ask(60);
    ASSERT_TRUE(a->granted());
    auto b = share.ask(50);
    auto c = share.ask(10);
    auto d = share.ask(30);
    EXPECT_FALSE(b->granted());
    EXPECT_FALSE(c->granted()) << "let in before the claim ahead of it";
    EXPECT_EQ(share.waiting(), 3u);

    // a grows past its grant into what is free, and no further
    EXPECT_TRUE(a->take(50));
    EXPECT_EQ(a->held(), 60u);
    EXPECT_TRUE(a->take(30));
    EXPECT_EQ(a->held(), 80u);
    EXPECT_FALSE(a->take(21));
    EXPECT_EQ(a->used(), 80u);
    EXPECT_EQ(share.held(), 80u);
    // giving back keeps its grant; its use over the grant goes
    a->give(70);
    EXPECT_EQ(a->held(), 60u);
    EXPECT_FALSE(b->granted());

    // b leaves the line: c and d, behind it, fit now
    b.reset();
    EXPECT_TRUE(c->granted());
    EXPECT_TRUE(d->granted());
    EXPECT_EQ(share.held(), 100u);
    auto e = share.ask(1);
    EXPECT_FALSE(e->granted());

    // a keeps only what it uses: the rest of its grant lets e in
    a->keep_only_used();
    EXPECT_EQ(a->held(), 10u);
    EXPECT_TRUE(e->granted());
    EXPECT_EQ(share.held(), 51u);

    // a claim larger than the share asks for all of it, and waits for all of it
    auto f = share.ask(1000);
    EXPECT_FALSE(f->granted());
    a.reset();
    c.reset();
    d.reset();
    EXPECT_FALSE(f->granted());
    e.reset();
    EXPECT_TRUE(f->granted());
    EXPECT_EQ(f->held(), 100u);
    f.reset();
    EXPECT_EQ(share.held(), 0u);
    EXPECT_EQ(share.waiting(), 0u);
}

// A small claim that fits in what is free goes ahead of a large one that waits for the claims let
// in before it, and the claims that go ahead hold a small part of the share together. Once those
// let in before leave the waiting claim room, it waits for the ones that went ahead alone and none
// more go, so it gets its turn however many small ones keep coming.
TEST(MemoryShare, SmallClaimsGoAheadWhileTheWaitingOneStillGetsItsTurn) {
    MemoryShare share(1600);  // small: 100, going ahead together: 200
    auto first = share.ask(1000);
    ASSERT_TRUE(first->granted());
    auto large = share.ask(1550);
    EXPECT_FALSE(large->granted());
    auto a = share.ask(100);
    auto b = share.ask(60);
    EXPECT_TRUE(a->granted()) << "a small claim waits behind a large one with room free";
    EXPECT_TRUE(b->granted());
    auto c = share.ask(60);
    EXPECT_FALSE(c->granted()) << "those ahead hold more than a small part together";
    auto not_small = share.ask(101);
    EXPECT_FALSE(not_small->granted());
    // one that went ahead leaves: the next small one takes its place, growing as it goes
    a.reset();
    EXPECT_TRUE(c->granted());
    EXPECT_TRUE(c->take(90));
    EXPECT_EQ(c->held(), 90u);

    // the first one leaves: the large one would fit but for those that went ahead, and none more go
    first.reset();
    EXPECT_FALSE(large->granted());
    auto d = share.ask(10);
    EXPECT_FALSE(d->granted());
    b.reset();
    EXPECT_FALSE(large->granted());
    c.reset();
    EXPECT_TRUE(large->granted());
    // the claim not small waits for the large one in its turn, and the small one goes ahead of it
    EXPECT_FALSE(not_small->granted());
    EXPECT_TRUE(d->granted());
    EXPECT_EQ(share.held(), 1560u);
    large.reset();
    EXPECT_TRUE(not_small->granted());
}

// A claim let in in its turn that grows puts the waiting one further from its turn: a small one
// kept back while it waited only for those that went ahead goes ahead then, not at the next
// release. The waiting one still comes in its turn.
TEST(MemoryShare, AClaimThatGrowsInItsTurnLetsSmallOnesAhead) {
    MemoryShare share(1600);  // small: 100, going ahead together: 200
    auto first = share.ask(500);
    auto large = share.ask(1200);
    auto ahead = share.ask(100);
    ASSERT_TRUE(ahead->granted());
    // the first keeps less: the large one waits only for the one that went ahead
    first->keep_at_most(350);
    ASSERT_FALSE(large->granted());
    auto small = share.ask(50);
    EXPECT_FALSE(small->granted());
    // the first grows: the large one waits for it again, and the small one goes ahead at once
    EXPECT_TRUE(first->take(600));
    EXPECT_TRUE(small->granted()) << "kept back until the next release";
    EXPECT_FALSE(large->granted());
    first.reset();
    EXPECT_TRUE(large->granted());
}

// Small claims come and go without a pause from several threads while a claim of the whole share
// waits: it is let in once the claim before it leaves, though some small one always held part.
// So too when each grows once let in: what went ahead counts by what it grew to, or each one's
// growth would keep the waiting claim from its turn and let the next small one ahead, for ever.
TEST(MemoryShare, AWaitingClaimIsLetInWhileSmallOnesKeepComing) {
    const struct {
        const char* name;
        std::size_t growth;  // the most a small one takes past its claim once let in
    } cases[] = {
        {"as they asked", 0},
        // a thread's two claims hold at most 3 MiB each beside the first, so every ask and take
        // fits: the last one of each always holds more than it asked
        {"growing once let in", std::size_t{2} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryShare share(std::size_t{64} << 20);
        auto first = share.ask(std::size_t{40} << 20);
        auto large = share.ask(std::size_t{64} << 20);  // all of it: no small one may hold anything then
        ASSERT_FALSE(large->granted());
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> let_in{0}, waited{0};
        std::vector<std::jthread> small;
        for (unsigned t = 0; t < 4; ++t)
            small.emplace_back([&, t] {
                std::mt19937 rng(t);
                std::uniform_int_distribution<std::size_t> growth(1, std::max<std::size_t>(c.growth, 1));
                // each asks its next claim before it lets go of the last: one of them always holds some
                std::shared_ptr<MemoryShare::Claim> last;
                while (!stop) {
                    auto claim = share.ask(std::uniform_int_distribution<std::size_t>(1, 1 << 20)(rng));
                    if (claim->granted()) {
                        ++let_in;
                        if (c.growth > 0 && !claim->take(claim->held() + growth(rng))) ADD_FAILURE() << "no room to grow";
                    } else {
                        ++waited;
                    }
                    if (share.held() > share.bytes()) ADD_FAILURE() << "over the share";
                    last = std::move(claim);
                }
            });
        EXPECT_TRUE(zeri::test::eventually([&] { return let_in > 1000; }));
        first.reset();
        EXPECT_TRUE(zeri::test::eventually([&] { return large->granted(); }));
        stop = true;
        small.clear();
        EXPECT_EQ(large->held(), std::size_t{64} << 20);
        std::printf("%s: small claims let in at once: %zu, kept waiting: %zu\n", c.name, let_in.load(), waited.load());
    }
}

// Threads take and give at random while others wait in line and leave it: the share never holds
// more than its bytes, and once every claim is gone it holds nothing.
TEST(MemoryShare, StaysWithinItsBytesUnderManyThreads) {
    MemoryShare share(1 << 20);
    std::atomic<bool> over{false};
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int round = 0; round < 300; ++round) {
                auto claim = share.ask(std::uniform_int_distribution<std::size_t>(1, 300'000)(rng));
                for (int spin = 0; !claim->granted() && spin < 50; ++spin) std::this_thread::yield();
                if (!claim->granted()) continue;  // leaves the line
                std::size_t used = 0;
                for (int i = 0; i < 20; ++i) {
                    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 100'000)(rng);
                    if (claim->take(n)) used += n;
                    if (share.held() > share.bytes()) over = true;
                    if (used > 0 && i % 3 == 0) {
                        claim->give(used / 2);
                        used -= used / 2;
                    }
                }
            }
        });
    threads.clear();
    EXPECT_FALSE(over);
    EXPECT_EQ(share.held(), 0u);
    EXPECT_EQ(share.waiting(), 0u);
}

// An arena charges its mappings to its claim and refuses what the share can not give, saying what
// the claim would have come to; letting go gives every byte back, a large arena's in the
// background. Its pieces keep what was written into them.
TEST(PageArena, ChargesItsMappingsAndGivesThemBack) {
    MemoryShare share(std::size_t{8} << 20);
    auto claim = share.ask(0);
    {
        PageArena arena(claim);
        std::vector<std::pair<char*, std::size_t>> pieces;
        for (std::size_t i = 0; i < 2000; ++i) {
            const std::size_t n = 1 + i % 700;
            auto* p = static_cast<char*>(arena.allocate(n, i % 2 == 0 ? 1 : 8));
            if (i % 2 == 1) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
            }
            std::memset(p, static_cast<int>(i % 251), n);
            pieces.emplace_back(p, n);
        }
        // a large piece has a mapping of its own
        auto* large = static_cast<char*>(arena.allocate(std::size_t{3} << 20, 16));
        std::memset(large, 7, std::size_t{3} << 20);
        for (std::size_t i = 0; i < pieces.size(); ++i)
            for (std::size_t k = 0; k < pieces[i].second; ++k)
                ASSERT_EQ(static_cast<unsigned char>(pieces[i].first[k]), i % 251) << i;
        EXPECT_EQ(claim->used(), arena.bytes());
        EXPECT_GE(arena.bytes(), (std::size_t{3} << 20) + 700'000);

        // the share runs out: nothing is taken, and the claim's need is told
        const std::size_t before = claim->used();
        try {
            arena.allocate(std::size_t{6} << 20, 1);
            ADD_FAILURE() << "not refused";
        } catch (const OverShare& over) {
            EXPECT_GE(over.needed, before + (std::size_t{6} << 20));
        }
        EXPECT_EQ(claim->used(), before);
        EXPECT_EQ(share.held(), before);
    }
    EXPECT_TRUE(zeri::test::eventually([&] { return share.held() == 0; }));
}

// An arena of more than a few megabytes is given back in the background, a mapping at a time, by
// a thread of its own: the one that lets it go is not held while the process's map lock is.
TEST(PageArena, ALargeArenaIsGivenBackInTheBackground) {
    MemoryShare share(std::size_t{64} << 20);
    auto claim = share.ask(0);
    // what other tests let go may still be going back: this arena's bytes come on top
    const std::size_t before = PageBlocks::given_back_in_background();
    std::size_t bytes = 0;
    {
        PageArena arena(claim);
        for (std::size_t i = 0; i < 40'000; ++i) std::memset(arena.allocate(400, 8), 1, 400);  // 16 MB in 1 MiB mappings
        EXPECT_GT(claim->used(), std::size_t{12} << 20);
        bytes = arena.bytes();
        arena.let_go();
        EXPECT_EQ(arena.bytes(), 0u);
    }
    EXPECT_TRUE(zeri::test::eventually([&] { return share.held() == 0; }));
    // counted by the background as it unmaps, before the claim has the bytes back
    EXPECT_GE(PageBlocks::given_back_in_background() - before, bytes) << "given back where it was let go";
    const auto releaser_runs = [] {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "zeri-release") return true;
        }
        return false;
    };
    EXPECT_TRUE(releaser_runs()) << "the background's thread is not named";
}

// A text appended in pieces of many sizes reads back whole, across its mappings; a piece let go
// gives its bytes back and the others stay.
TEST(PageText, GrowsWithoutMovingWhatItHolds) {
    MemoryShare share(std::size_t{64} << 20);
    auto claim = share.ask(0);
    PageText text(claim);
    std::string expected;
    std::mt19937 rng(3);
    while (expected.size() < (std::size_t{5} << 20)) {
        std::string piece(std::uniform_int_distribution<std::size_t>(0, 70'000)(rng), 'a');
        for (char& ch : piece) ch = static_cast<char>('a' + rng() % 26);
        text += piece;
        expected += piece;
    }
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text.to_string() == expected);
    ASSERT_GT(text.pieces(), 2u);
    const std::size_t whole = claim->used();
    const auto first = text.piece(0);
    EXPECT_TRUE(std::string_view(first.data(), first.size()) == std::string_view(expected).substr(0, first.size()));
    text.let_go(0);
    EXPECT_LT(claim->used(), whole);
    text.let_go();
    EXPECT_TRUE(zeri::test::eventually([&] { return claim->used() == 0; }));
    EXPECT_EQ(text.size(), 0u);
}

}  // namespace memory_share_test
