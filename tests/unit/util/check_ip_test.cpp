#include <gtest/gtest.h>

#include "util/check_ip.h"
#include "util/names.h"

namespace {

using zeri::util::check_ip;
using zeri::util::is_listed;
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
    bool in_white;  // is_listed on the white list alone: the configuration server's filter
    bool admitted;  // check_ip: the REST server's filter and the publish and play checks
};

TEST(CheckIp, Table) {
    const IpCase cases[] = {
        {" 10.0.0.1 ,\t10.0.0.2", "", "10.0.0.1", true, true},
        {" 10.0.0.1 ,\t10.0.0.2", "", "10.0.0.2", true, true},
        {" 10.0.0.1 ,\t10.0.0.2", "", "10.0.0.3", false, false},
        {"192.168.1.*", "", "192.168.1.77", true, true},
        {"192.168.1.*", "", "192.168.2.77", false, false},
        // every "*" part stands for one whole part
        {"192.168.*.*", "", "192.168.3.4", true, true},
        {"192.168.*.*", "", "192.169.3.4", false, false},
        {"10.0.*.*", "", "10.1.3.4", false, false},
        {"*.*.*.*", "", "1.2.3.4", true, true},
        // wildcards only for four parts on both sides
        {"192.168.1.*", "", "192.168.1", false, false},
        {"192.168.1.*", "", "192.168.1.7.8", false, false},
        {"1.2.*", "", "1.2.3", false, false},
        {"1.2.3.4.*", "", "1.2.3.4.5", false, false},
        {"1.2.3.4.*", "", "1.2.3.4.*", true, true},
        {"*.0.0.1", "", "::1", false, false},
        {"::1", "", "::1", true, true},
        {"Host.Example", "", "host.example", false, false},
        // a white list with entries never consults the black list
        {"10.0.0.1", "10.0.0.1", "10.0.0.1", true, true},
        {"192.168.1.*", "192.168.1.7", "192.168.1.7", true, true},
        {"192.168.1.*", "192.168.1.7", "192.168.2.7", false, false},
        // without one, black-listed addresses are refused and the rest admitted; an empty white
        // list on its own admits no one
        {"", "10.0.0.*", "10.0.0.9", false, false},
        {"", "10.0.0.*", "10.0.1.9", false, true},
        {"", "*.2.3.4", "9.2.3.4", false, false},
        {"", "*.2.3.4", "1.2.3.5", false, true},
        {"", "1.2.3.4", "1.2.3.4", false, false},
        {"", "1.2.3.4", "1.2.3.40", false, true},
        {"", "", "203.0.113.5", false, true},
        {" \t", "1.2.3.4", "1.2.3.4", false, false},
        // not a substring match, either way round
        {"192.168.1.10", "", "192.168.1.1", false, false},
        {"192.168.1.1", "", "192.168.1.10", false, false},
        {"----", "", "----", true, true},
        // empty entries make a list non-empty but match nothing, not even an empty address
        {",", "", "1.2.3.4", false, false},
        {",", "", "", false, false},
        {"10.0.0.1,", "", "", false, false},
        {"10.0.0.1,,10.0.0.2", "", "10.0.0.2", true, true},
        {"", ",", "", false, true},
        {"", "1.2.3.4, ,", "", false, true},
    };
    for (const auto& c : cases) {
        const auto white = prepare_list(c.white);
        EXPECT_EQ(is_listed(white, c.addr), c.in_white) << "white=" << c.white << " addr=" << c.addr;
        EXPECT_EQ(check_ip(white, prepare_list(c.black), c.addr), c.admitted)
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
