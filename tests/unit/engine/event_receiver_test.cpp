/*
 * Checks how a JSON event datagram becomes one line of a file named by app, stream, local day and
 * category, and which datagrams are turned away. The last test sends real UDP datagrams to
 * run_udp_server and waits for the file; the others hand bytes to handle_event_datagram and
 * compare its outcome with the files left on disk. The fixture gives each test its own directory
 * tree and its own warning state. The day depends on the time zone, so tests that spell out a day
 * set the zone before the first event.
 */
#include "engine/event_receiver.h"

#include <arpa/inet.h>
#include <csignal>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/process.h"
#include "unit/logger/log_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace event_receiver_test {

namespace fs = std::filesystem;
using zeri::engine::EventOutcome;

using zeri::logger::testing::read_file;
using zeri::test::ScopedTz;

// Returns paths relative to `root`. A missing root sets `ec` instead of throwing and so gives an
// empty list. The order is whatever the file system yields, so callers compare against one file or
// none.
std::vector<fs::path> regular_files_below(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root));
    return out;
}

class EventReceiver : public ::testing::Test {
protected:
    zeri::test::TempDir tmp_;
    // A reference into tmp_, so tmp_ has to be declared, and thereby built, before it; events_ in
    // turn is built from root_.
    const fs::path& root_ = tmp_.path();
    // The event tree sits two levels down so that an escape by ".." would still land in root_.
    const fs::path events_ = root_ / "work" / "event";
    // Handed to each direct call, so the calls of one test share what it remembers about earlier
    // warnings.
    zeri::engine::EventWarnings warnings_;
};

TEST_F(EventReceiver, StoresTheDatagramBytesAsOneLineInItsDayFile) {
    ScopedTz tz("UTC0");
    // Spacing, key order and unknown keys stay exactly as they came.
    const std::string text =
        R"({ "timestamp":1714521600000,"category" : "Process","stream":"S","app":"A","extra":[1, 2] })";
    ASSERT_EQ(zeri::engine::handle_event_datagram(text, events_, warnings_), EventOutcome::Stored);
    // The same bytes once more: the second event is appended, neither replacing the first nor
    // being skipped as a duplicate.
    ASSERT_EQ(zeri::engine::handle_event_datagram(text, events_, warnings_), EventOutcome::Stored);
    EXPECT_EQ(read_file(events_ / "A/S/20240501/Process.txt"), text + "\n" + text + "\n");
    EXPECT_EQ(regular_files_below(root_), std::vector<fs::path>{"work/event/A/S/20240501/Process.txt"});
}

TEST_F(EventReceiver, NamesTheDayDirectoryByTheLocalDate) {
    struct Case {
        // POSIX zone text, where the sign runs against the usual one: EAST-8 is eight hours ahead
        // of UTC and WEST5 five hours behind. The first millisecond of 1 May UTC is therefore
        // 19:00 on 30 April in WEST5, and the epoch itself falls on 1969-12-31 there.
        const char* tz;
        const char* json;
        const char* file;
    };
    // 1714521600000 is the first millisecond of 2024-05-01 UTC; negative, fractional and quoted
    // timestamps count as absent and file the event on the epoch's local day.
    const Case cases[] = {
        {"UTC0", R"({"category":"P","timestamp":1714521600000})", "unKnow/unKnow/20240501/P.txt"},
        {"EAST-8", R"({"category":"P","timestamp":1714521600000})", "unKnow/unKnow/20240501/P.txt"},
        {"WEST5", R"({"category":"P","timestamp":1714521600000})", "unKnow/unKnow/20240430/P.txt"},
        {"WEST5", R"({"category":"P","timestamp":1714521600999})", "unKnow/unKnow/20240430/P.txt"},
        {"UTC0", R"({"category":"P"})", "unKnow/unKnow/19700101/P.txt"},
        {"WEST5", R"({"category":"P"})", "unKnow/unKnow/19691231/P.txt"},
        {"EAST-8", R"({"category":"P","timestamp":-5})", "unKnow/unKnow/19700101/P.txt"},
        {"UTC0", R"({"category":"P","timestamp":1714521600000.5})", "unKnow/unKnow/19700101/P.txt"},
        {"UTC0", R"({"category":"P","timestamp":"1714521600000"})", "unKnow/unKnow/19700101/P.txt"},
        {"UTC0", R"({"category":"P","timestamp":null})", "unKnow/unKnow/19700101/P.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.json);
        ScopedTz tz(c.tz);
        std::error_code ec;
        // Emptied for each case, so that the comparison below sees this case's file alone.
        fs::remove_all(events_, ec);
        ASSERT_EQ(zeri::engine::handle_event_datagram(c.json, events_, warnings_), EventOutcome::Stored);
        EXPECT_EQ(regular_files_below(events_), std::vector<fs::path>{c.file});
    }
}

TEST_F(EventReceiver, FilesEventsWithoutUsableAppOrStreamUnderUnKnow) {
    ScopedTz tz("UTC0");
    // App and stream fall back separately: a numeric app beside the stream "s" gives unKnow/s, not
    // unKnow/unKnow. An empty text counts the same as a missing or wrongly typed one.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"category":"Server","timestamp":0})", "unKnow/unKnow"},
        {R"({"category":"Server","timestamp":0,"app":"","stream":""})", "unKnow/unKnow"},
        {R"({"category":"Server","timestamp":0,"app":5,"stream":"s"})", "unKnow/s"},
        {R"({"category":"Server","timestamp":0,"app":"a","stream":null})", "a/unKnow"},
        {R"({"category":"Server","timestamp":0,"app":"a","stream":["s"]})", "a/unKnow"},
    };
    for (const auto& [json, dir] : cases) {
        SCOPED_TRACE(json);
        std::error_code ec;
        fs::remove_all(events_, ec);
        ASSERT_EQ(zeri::engine::handle_event_datagram(json, events_, warnings_), EventOutcome::Stored);
        EXPECT_EQ(regular_files_below(events_), std::vector<fs::path>{fs::path(dir) / "19700101/Server.txt"});
    }
}

TEST_F(EventReceiver, DropsWhatIsNotAnEvent) {
    // An empty datagram has an outcome of its own; the rest are Dropped, either because they do
    // not parse as a whole or because they are not an object with a text category.
    const std::pair<std::string, EventOutcome> cases[] = {
        {"", EventOutcome::Ignored},
        {"not json", EventOutcome::Dropped},
        {R"({"category":"P")", EventOutcome::Dropped},  // cut short
        {R"({"category":"P"} trailing)", EventOutcome::Dropped},
        {"{\"category\":\"P\xff\"}", EventOutcome::Dropped},  // not UTF-8
        {R"(["category","P"])", EventOutcome::Dropped},
        {R"("category")", EventOutcome::Dropped},
        {R"({"app":"a"})", EventOutcome::Dropped},
        {R"({"category":5})", EventOutcome::Dropped},
        {R"({"category":null})", EventOutcome::Dropped},
        {R"({"category":{"name":"P"}})", EventOutcome::Dropped},
    };
    for (const auto& [bytes, outcome] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(zeri::engine::handle_event_datagram(bytes, events_, warnings_), outcome);
    }
    // Looks below root_ rather than events_, so a file written outside the event tree would be
    // found too.
    EXPECT_TRUE(regular_files_below(root_).empty());
}

TEST_F(EventReceiver, RefusesNamesThatLeaveTheirDirectory) {
    const char* cases[] = {
        R"({"category":"P","app":".."})",
        R"({"category":"P","app":"."})",
        R"({"category":"P","stream":".."})",
        R"({"category":"P","app":"a/b"})",
        R"({"category":"P","stream":"/etc"})",
        R"({"category":"P","app":"a\\b"})",
        R"({"category":"P","app":"a\u0000b"})",
        R"({"category":"P","stream":"a\nb"})",
        R"({"category":"P","app":"a\u001fb"})",
        R"({"category":".."})",
        R"({"category":"../../escaped"})",
        R"({"category":"a/b"})",
        R"({"category":"a\tb"})",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(zeri::engine::handle_event_datagram(json, events_, warnings_), EventOutcome::Refused);
    }
    EXPECT_TRUE(regular_files_below(root_).empty());
    // Not even the top event directory is there, so a refused event leaves no empty directories
    // either.
    EXPECT_FALSE(fs::exists(events_));
}

TEST_F(EventReceiver, KeepsEachEventOnOneLine) {
    ScopedTz tz("UTC0");
    // Each line break byte turns into one space: "\r\n" gives two, a lone "\n" or "\r" gives one.
    // The breaks stand between JSON tokens, so the stored line still parses to the same event.
    const std::string text = "{\"category\":\"P\",\r\n\"app\":\"a\",\n\"stream\":\"s\"\r}";
    ASSERT_EQ(zeri::engine::handle_event_datagram(text, events_, warnings_), EventOutcome::Stored);
    EXPECT_EQ(read_file(events_ / "a/s/19700101/P.txt"), "{\"category\":\"P\",  \"app\":\"a\", \"stream\":\"s\" }\n");
}

TEST_F(EventReceiver, AnEmptyCategoryIsFiledAsUnknownLikeAnEmptyAppOrStream) {
    ScopedTz tz("UTC0");
    ASSERT_EQ(zeri::engine::handle_event_datagram(R"({"category":"","app":"a"})", events_, warnings_), EventOutcome::Stored);
    EXPECT_EQ(regular_files_below(events_), std::vector<fs::path>{"a/unKnow/19700101/unKnow.txt"});
    EXPECT_EQ(read_file(events_ / "a/unKnow/19700101/unKnow.txt"), "{\"category\":\"\",\"app\":\"a\"}\n");
}

// Only eight-digit days can be read back, so events past the year 9999 are refused with a warning.
TEST_F(EventReceiver, TimestampsPastTheYear9999AreRefused) {
    ScopedTz tz("UTC0");
    const auto logs = root_ / "logs";
    fs::create_directories(logs);
    zeri::logger::init_log("info", logs);
    // 253402300800000 is the first millisecond of the year 10000. The last value is the largest
    // unsigned 64-bit number: read as signed it would be negative, count as absent and be stored
    // under 1970 instead of refused.
    const std::pair<std::string, EventOutcome> cases[] = {
        {"253402300799999", EventOutcome::Stored},  // 9999-12-31 23:59:59.999
        {"253402300800000", EventOutcome::Refused},
        {"9999999999999999", EventOutcome::Refused},
        {"18446744073709551615", EventOutcome::Refused},
    };
    // A second apart, so that each warning is a first one.
    auto at = std::chrono::steady_clock::now();
    for (const auto& [stamp, outcome] : cases) {
        SCOPED_TRACE(stamp);
        // The time is passed in as an argument, so the test moves it forward without sleeping.
        at += std::chrono::seconds(1);
        EXPECT_EQ(
            zeri::engine::handle_event_datagram(R"({"category":"P","app":"a","timestamp":)" + stamp + "}", events_, warnings_, at),
            outcome);
    }
    zeri::logger::shutdown_log();
    EXPECT_EQ(regular_files_below(events_), std::vector<fs::path>{"a/unKnow/99991231/P.txt"});
    const auto warnings = read_file(logs / "zeri-error.log");
    // The message ends in the number as it was sent, so the largest value has to be printed
    // unsigned.
    for (const char* stamp : {"253402300800000", "18446744073709551615"})
        EXPECT_NE(warnings.find(std::string(" - WARN - zeri - drop the event with a timestamp out of range : ") + stamp),
                  std::string::npos)
            << warnings;
}

TEST_F(EventReceiver, AFileInPlaceOfTheDayDirectoryFailsOnlyThatStream) {
    ScopedTz tz("UTC0");
    fs::create_directories(events_ / "a/s");
    // A regular file holds the name of the day directory, so that directory cannot be made for
    // stream s, while stream t beside it can still be stored.
    std::ofstream(events_ / "a/s/19700101") << "in the way";
    EXPECT_EQ(zeri::engine::handle_event_datagram(R"({"category":"P","app":"a","stream":"s"})", events_, warnings_),
              EventOutcome::Failed);
    EXPECT_EQ(zeri::engine::handle_event_datagram(R"({"category":"P","app":"a","stream":"t"})", events_, warnings_),
              EventOutcome::Stored);
    EXPECT_EQ(read_file(events_ / "a/s/19700101"), "in the way");
    EXPECT_TRUE(fs::exists(events_ / "a/t/19700101/P.txt"));
}

TEST_F(EventReceiver, AShortWriteLeavesNoPartOfTheEventBehind) {
    ScopedTz tz("UTC0");
    const std::string first = R"({"category":"P","app":"a","stream":"s","n":1})";
    ASSERT_EQ(zeri::engine::handle_event_datagram(first, events_, warnings_), EventOutcome::Stored);

    // A file size limit just past the first line makes the next write stop half-way.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process; ignored, it lets the write fail with an
    // error that the code can handle.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    // The first line takes 45 bytes and its newline one more, so with a limit of 56 just ten bytes
    // of the second event fit. Only the soft limit is lowered, since a lowered hard limit could
    // not be raised again without privileges.
    tight.rlim_cur = first.size() + 1 + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The outcome is kept and checked only after the limit is lifted, because the limit holds for
    // each file the process writes, test output included.
    const auto outcome =
        zeri::engine::handle_event_datagram(R"({"category":"P","app":"a","stream":"s","n":2,"pad":"xxxxxxxxxxxxxxxx"})", events_, warnings_);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(outcome, EventOutcome::Failed);
    // The ten bytes that fitted must be gone again, or the next event would be joined to a broken
    // line.
    EXPECT_EQ(read_file(events_ / "a/s/19700101/P.txt"), first + "\n");
}

TEST_F(EventReceiver, ReceivesDatagramsOnItsSocket) {
    // Port 0 lets the system pick a free one, so parallel runs do not collide; local_port() tells
    // which it was.
    auto socket = zeri::engine::bind_event_socket(0);
    ASSERT_TRUE(socket) << socket.error();
    const std::uint16_t port = socket->local_port();
    ASSERT_NE(port, 0);

    // A second bind of the same port is refused with the system's text.
    auto again = zeri::engine::bind_event_socket(port);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Address already in use");

    // The call takes over the socket and returns while the server keeps receiving. The socket is
    // already bound, so the datagrams sent next find a receiver.
    zeri::engine::run_udp_server(std::move(*socket), events_);

    const std::string first = R"({"category":"Live","app":"a","stream":"s","timestamp":0})";
    // Well beyond one Ethernet frame: stored whole, not cut.
    std::string long_one = R"({"category":"Live","app":"a","stream":"s","timestamp":0,"pad":")";
    // The 2 leaves room for the closing quote and brace, which brings the text to exactly 60000
    // bytes, still below the 65507 that one IPv4 UDP datagram can carry.
    long_one += std::string(60000 - long_one.size() - 2, 'x') + "\"}";
    ASSERT_EQ(long_one.size(), 60000u);

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The list needs one element type: &first points to a const string and &long_one does not,
    // hence the cast.
    for (const std::string* text : {&first, static_cast<const std::string*>(&long_one)}) {
        ASSERT_EQ(::sendto(fd, text->data(), text->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text->size()));
    }
    ::close(fd);

    // The day name follows the host's zone, which this test leaves alone.
    const fs::path file = events_ / "a/s" / zeri::engine::event_day_name(0) / "Live.txt";
    const std::string expected = first + "\n" + long_one + "\n";
    std::string got;
    // The events are stored while this thread waits, so the file is polled until it has the full
    // length, for about ten seconds at most (1000 × 10 ms). On a timeout the comparison below
    // fails and shows what did arrive.
    for (int i = 0; i < 1000 && got.size() < expected.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = read_file(file);
    }
    EXPECT_EQ(got, expected);
}

}  // namespace event_receiver_test
