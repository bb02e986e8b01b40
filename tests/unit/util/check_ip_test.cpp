#include <gtest/gtest.h>

#include "util/check_ip.h"
#include "util/names.h"

namespace {

using zeri::util::check_ip;
using zeri::util::prepare_list;

TEST(PrepareList, BlanksRemovedEmptyEntriesKept) {
    EXPECT_EQ(prepare_list(""), std::vector<std::string>{});
    EXPECT_EQ(prepare_list(" \t "), std::vector<std::string>{});
    EXPECT_EQ(prepare_list(" 10.0.0.1 ,\t10.0.0.2 "), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(prepare_list("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(prepare_list("a,"), (std::vector<std::string>{"a", ""}));
}

struct IpCase {
    const char* white;
    const char* black;
    const char* addr;
    bool admitted;
};

TEST(CheckIp, Table) {
    const IpCase cases[] = {
        {" 10.0.0.1 ,\t10.0.0.2", "", "10.0.0.1", true},
        {" 10.0.0.1 ,\t10.0.0.2", "", "10.0.0.2", true},
        {" 10.0.0.1 ,\t10.0.0.2", "", "10.0.0.3", false},
        {"192.168.1.*", "", "192.168.1.77", true},
        {"192.168.1.*", "", "192.168.2.77", false},
        // every "*" part stands for one whole part
        {"192.168.*.*", "", "192.168.3.4", true},
        {"192.168.*.*", "", "192.169.3.4", false},
        {"*.*.*.*", "", "1.2.3.4", true},
        {"192.168.1.*", "", "192.168.1", false},
        {"192.168.1.*", "", "192.168.1.7.8", false},
        {"*.0.0.1", "", "::1", false},
        {"::1", "", "::1", true},
        // white list wins, black list ignored while it has entries
        {"10.0.0.1", "10.0.0.1", "10.0.0.1", true},
        {"", "10.0.0.*", "10.0.0.9", false},
        {"", "10.0.0.*", "10.0.1.9", true},
        {"", "", "203.0.113.5", true},
        // not a substring match
        {"192.168.1.10", "", "192.168.1.1", false},
        {"----", "", "----", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_ip(prepare_list(c.white), prepare_list(c.black), c.addr), c.admitted)
            << "white=" << c.white << " black=" << c.black << " addr=" << c.addr;
    }
}

TEST(ValidName, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"live", true},
        {"cam-01_a.b", true},
        {"中文", true},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"a\nb", false},
        {"a\x7f", false},
        {"\xff", false},
        {"\xc0\xaf", false},        // overlong "/"
        {"\xed\xa0\x80", false},    // surrogate
        {std::string(zeri::util::kMaxNameBytes, 'a'), true},
        {std::string(zeri::util::kMaxNameBytes + 1, 'a'), false},
        {std::string(255, 'a'), false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(zeri::util::is_valid_name(name), ok) << name;
}

}  // namespace
