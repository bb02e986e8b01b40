// The console filter's origin check for requests that change something.
#include <gtest/gtest.h>

#include "ws/session_filter.h"

// Named, not anonymous: the test files are compiled in batches.
namespace session_filter_test {

// An origin passes when its host equals the request's host, letter case aside, and the ports agree
// once defaults are filled in. The scheme is not compared for itself: an https origin without a
// port passes against console.example:443 even with tls false.
TEST(WsSessionFilter, SameOriginByHostAndPort) {
    struct Case {
        const char* origin;
        const char* host;
        // Decides the port of a host that names none: an http origin means 80, so it matches bare
        // console.example with tls false but not with tls true, where the host means 443.
        bool tls;
        bool same;
    };
    // The last rows are malformed and must be refused; 80x would pass a parser that stops at the
    // first non-digit.
    const Case cases[] = {
        {"http://127.0.0.1:8083", "127.0.0.1:8083", false, true},
        {"http://127.0.0.1:8084", "127.0.0.1:8083", false, false},
        {"http://127.0.0.2:8083", "127.0.0.1:8083", false, false},
        {"HTTP://Console.Example:8083", "console.example:8083", false, true},
        {"http://console.example", "console.example", false, true},
        {"http://console.example:80", "console.example", false, true},
        {"https://console.example", "console.example", true, true},
        {"https://console.example", "console.example:443", false, true},
        {"http://console.example", "console.example", true, false},
        {"http://[::1]:8083", "[::1]:8083", false, true},
        {"http://[::1]:8083", "[::1]:8084", false, false},
        {"null", "127.0.0.1:8083", false, false},
        {"file://", "127.0.0.1", false, false},
        {"http://", "127.0.0.1", false, false},
        {"http://127.0.0.1:8083", "", false, false},
        {"http://127.0.0.1:80x", "127.0.0.1:80", false, false},
        {"http://127.0.0.1:8083/path", "127.0.0.1:8083", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zeri::ws::same_origin(c.origin, c.host, c.tls), c.same) << c.origin << " vs " << c.host;
}

}  // namespace session_filter_test
