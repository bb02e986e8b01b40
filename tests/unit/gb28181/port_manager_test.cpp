/*
 * Checks how a port range is read from its setting and how the pool hands out media ports from
 * one. Ports go out four apart, starting at the bottom of the range, and a port counts as taken
 * whether it is only reserved or already in use. A port is reserved by allocate, moves to in use
 * by occupy, and is released by free_ready from the first state and by free from the second.
 */
#include "gb28181/media/port_manager.h"

#include <gtest/gtest.h>

namespace port_manager_test {

using namespace zeri::gb28181::media;
using Ports = std::vector<std::uint16_t>;

TEST(PortRange, ReadFromTheSetting) {
    struct Case {
        const char* text;
        PortRange want;
    };
    // A side that is no valid port takes its default, 6970 or 19999, whatever the other side says:
    // "30000_70000" gives 30000 and 19999, an inverted range, from which the pool allocates
    // nothing.
    for (const Case& c : {Case{"6970_6978", {6970, 6978}}, Case{"6970-19999", {6970, 19999}}, Case{"", {6970, 19999}},
                          Case{"+30000_+30010", {30000, 30010}}, Case{"x_30010", {6970, 30010}},
                          Case{"30000_70000", {30000, 19999}}, Case{"30000_", {30000, 19999}},
                          Case{"1_2_3", {1, 19999}}})
        EXPECT_EQ(parse_port_range(c.text), c.want) << c.text;
}

TEST(PortPool, AllocationRule) {
    struct Case {
        const char* name;
        Ports reserved;
        Ports in_use;
        PortRange range;
        std::optional<std::uint16_t> want;
    };
    // With 65532 taken, the next step is 65536, which does not fit 16 bits; the answer must be
    // none and not a wrapped 0.
    const Case cases[] = {
        {"empty pool", {}, {}, {6970, 6978}, 6970},
        {"after the first", {6970}, {}, {6970, 6978}, 6974},
        {"reserved and in use alike", {6974}, {6970}, {6970, 6978}, 6978},
        {"range used up", {6970, 6974}, {6978}, {6970, 6978}, std::nullopt},
        {"a single entry steps from itself", {6974}, {}, {6970, 19999}, 6978},
        {"the bottom free again", {6974, 6978}, {}, {6970, 19999}, 6970},
        {"a gap filled first", {}, {6970, 6978}, {6970, 19999}, 6974},
        {"top of the port space", {65532}, {}, {65532, 65535}, std::nullopt},
        {"no wrap past 65535", {}, {65528, 65532}, {65528, 65535}, std::nullopt},
        {"ports of another range ignored", {5000}, {}, {6970, 6978}, 6970},
        {"an inverted range", {}, {}, {7000, 6970}, std::nullopt},
    };
    for (const auto& c : cases) {
        PortPool pool;
        // A one-port range reserves exactly that port.
        for (auto p : c.reserved) EXPECT_EQ(pool.allocate(p, p), p) << c.name;
        for (auto p : c.in_use) {
            EXPECT_EQ(pool.allocate(p, p), p) << c.name;
            pool.occupy(p);
        }
        EXPECT_EQ(pool.allocate(c.range.first, c.range.last), c.want) << c.name;
    }
}

TEST(PortPool, LifeOfAPort) {
    PortPool pool;
    EXPECT_EQ(pool.allocate(6970, 6978), 6970);
    EXPECT_EQ(pool.allocate(6970, 6978), 6974);
    EXPECT_EQ(pool.allocate(6970, 6978), 6978);
    EXPECT_EQ(pool.allocate(6970, 6978), std::nullopt);
    pool.occupy(6974);
    EXPECT_EQ(pool.reserved(), (Ports{6970, 6978}));
    EXPECT_EQ(pool.in_use(), (Ports{6974}));
    pool.free_ready(6970);  // a refused invitation
    pool.free(6974);        // an ended receiver
    EXPECT_EQ(pool.reserved(), (Ports{6978}));
    EXPECT_TRUE(pool.in_use().empty());
    // The rule steps from a single entry whatever lies below it: 6982 is past the range.
    EXPECT_EQ(pool.allocate(6970, 6978), std::nullopt);
    // With the pool empty again, allocation restarts at the bottom of the range.
    pool.free_ready(6978);
    EXPECT_EQ(pool.allocate(6970, 6978), 6970);
}

}  // namespace port_manager_test
