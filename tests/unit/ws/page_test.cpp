// One page of a console list and its counts.
#include <gtest/gtest.h>

#include "ws/page.h"

// Named, not anonymous: the test files are compiled in batches.
namespace page_test {

using zeri::ws::filter_by_page;

boost::json::array rows(int n) {
    boost::json::array a;
    for (int i = 1; i <= n; ++i) a.push_back(i);
    return a;
}

TEST(WsPage, CountsAndRowsOfThePageAnswered) {
    struct Case {
        int n;
        std::uint64_t page, size;
        std::uint64_t want_page, want_total_page;
        int first, last;  // rows 1-based, inclusive; 0,0 for none
    };
    const Case cases[] = {
        {0, 1, 20, 0, 0, 0, 0},    // empty: zero counts
        {0, 7, 0, 0, 0, 0, 0},     // also with a size of 0
        {25, 1, 20, 1, 2, 1, 20},
        {25, 2, 20, 2, 2, 21, 25},
        {25, 3, 20, 2, 2, 21, 25},  // past the last: the last
        {25, 0, 20, 1, 2, 1, 20},   // 0 reads as 1
        {40, 2, 20, 2, 2, 21, 40},
        {40, 3, 20, 2, 2, 21, 40},
        {20, 5, 20, 1, 1, 1, 20},   // one page: page 1 whatever was asked
        {5, 0, 20, 1, 1, 1, 5},
        {3, 2, 1, 2, 3, 2, 2},      // size 1: a row a page
        {45, 3, 0, 3, 3, 41, 45},   // size 0 takes the default of 20
        {45, 2, UINT64_MAX, 1, 1, 1, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " rows, page " << c.page << " of size " << c.size);
        auto out = filter_by_page(rows(c.n), c.page, c.size);
        EXPECT_EQ(out.at("code"), 200);
        EXPECT_EQ(out.at("page").to_number<std::uint64_t>(), c.want_page);
        EXPECT_EQ(out.at("totalPage").to_number<std::uint64_t>(), c.want_total_page);
        EXPECT_EQ(out.at("totalCount").to_number<int>(), c.n);
        boost::json::array want;
        for (int i = c.first; c.first != 0 && i <= c.last; ++i) want.push_back(i);
        EXPECT_EQ(out.at("list").as_array(), want);
    }
}

TEST(WsPage, KeysInOrderAndRowsUnchanged) {
    boost::json::array list = {boost::json::object{{"b", 1}, {"a", "x"}}, "text", nullptr};
    auto out = filter_by_page(list, 1, 20);
    EXPECT_EQ(boost::json::serialize(out),
              R"({"code":200,"page":1,"totalPage":1,"totalCount":3,"list":[{"b":1,"a":"x"},"text",null]})");
}

TEST(WsPage, RouteDefaultAndLongListsCountedIn64Bits) {
    // A route with its own default (the device list shows 10).
    auto devices = filter_by_page(rows(25), 3, 0, 10);
    EXPECT_EQ(devices.at("totalPage"), 3);
    EXPECT_EQ(devices.at("list").as_array().size(), 5u);
    auto many = filter_by_page(rows(70000), 3500, 20);
    EXPECT_EQ(many.at("totalCount"), 70000);
    EXPECT_EQ(many.at("totalPage"), 3500);
    EXPECT_EQ(many.at("list").as_array().front(), 69981);
}

}  // namespace page_test
