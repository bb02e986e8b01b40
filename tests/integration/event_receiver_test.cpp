// Engine event datagrams through the running binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace event_receiver_test {

// Opens a fresh socket for each datagram and ignores what sendto returns, so a send that fails
// shows up only later, when the wait for the event file runs out.
void send_udp(std::uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// The day is taken in the local time zone, not UTC, because it has to match the directory name the
// binary makes. 1718000000000 ms is 1718000000 s, 06:13:20 UTC on 10 June 2024, which gives
// 20240610, or 20240609 in a zone seven hours behind.
std::string local_day(std::int64_t ms) {
    std::time_t t = ms / 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

TEST(EventReceiverProcess, DatagramsAreFiledAndTraversalIsRefused) {
    zeri::test::Orvane o;
    const std::int64_t ts = 1718000000000;  // mid-June 2024
    std::string event = R"({"category":"Process","app":"live","stream":"cam1","timestamp":1718000000000,"x":1})";
    send_udp(o.udp_port(), event);
    send_udp(o.udp_port(), R"({"category":"Process","app":"..","stream":"cam1","timestamp":1718000000000})");
    send_udp(o.udp_port(), R"({"category":"../../x","app":"live","stream":"cam1","timestamp":1718000000000})");
    auto rel = "event/live/cam1/" + local_day(ts) + "/Process.txt";
    // Existence and content are polled separately, since the file can be there before its line has
    // been written. The line must equal the datagram byte for byte, the extra x field included,
    // plus a newline.
    ASSERT_TRUE(zeri::test::eventually([&] { return o.exists(rel); }));
    EXPECT_TRUE(zeri::test::eventually([&] { return o.read(rel) == event + "\n"; }));
    // the refused ones wrote nothing anywhere
    EXPECT_FALSE(o.exists("event/" + local_day(ts)));
    EXPECT_FALSE(o.exists("x.txt"));
    // Joined unchecked to the day directory, the category ../../x would climb two levels and land
    // in event/live/x.txt.
    EXPECT_FALSE(o.exists("event/live/cam1/" + local_day(ts) + "/../../x.txt"));
    // Counting regular files also catches a refused event filed under a name the checks above did
    // not foresee.
    std::size_t files = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(o.dir() / "event"))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 1u);
}

}  // namespace event_receiver_test
