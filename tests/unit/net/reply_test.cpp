// One reply path for both protocols: what prepare_reply settles, and one table of replies sent
// through HTTP/1.1 and HTTP/2, plain and over TLS, that must arrive alike.
#include "net/reply.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <tuple>

#include "logger/log.h"
#include "net/app.h"
#include "support/curl.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace reply_test {

using namespace zeri;
using test::CurlRequest;
using test::HttpVersion;
using test::TestServer;

// The i / 251 term shifts the sequence, which would otherwise repeat every 256 bytes, so data read
// from a wrong offset does not match by chance: byte 0 is 0 while byte 256 is 1. A byte depends on
// its index alone, so a shorter pattern is a prefix of a longer one.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return s;
}

// The header under test lands behind the content-type that reply_text sets, at index 1 of the
// list.
net::Response text_with(std::string name, std::string value) {
    auto r = net::reply_text(200, "ok");
    r.headers.add(std::move(name), std::move(value));
    return r;
}

// Names the file without touching it, so a path that is missing or is no regular file comes to
// light only in prepare_reply.
net::Response file_reply(const std::filesystem::path& path, std::uint64_t offset = 0,
                         std::optional<std::uint64_t> length = std::nullopt) {
    net::Response r;
    r.headers.set("content-type", "application/octet-stream");
    r.file_path = path.string();
    r.file_offset = offset;
    r.file_length = length;
    return r;
}

// The same file, open: shared by every copy of the reply.
net::Response range_reply(const std::filesystem::path& path, std::string head, std::uint64_t offset,
                          std::optional<std::uint64_t> length) {
    // Unlike file_reply this opens the file at once, so the file has to exist when the reply is
    // built. The head travels in body and goes out before the range.
    net::Response r;
    r.headers.set("content-type", "video/MP2T");
    r.body = std::move(head);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Not an ASSERT, because those return without a value and do not compile in a function that
    // returns one.
    EXPECT_GE(fd, 0) << path;
    r.file = std::make_shared<const net::OpenFile>(fd);
    r.file_offset = offset;
    r.file_length = length;
    return r;
}

// A body made in pieces of at most `piece` bytes; none from `fail_at` on.
class PatternSource : public net::BodySource {
public:
    // With the default for fail_at the position never gets there, and the source runs to its end.
    PatternSource(std::string data, std::size_t piece, std::size_t fail_at = std::string::npos)
        : data_(std::move(data)), piece_(piece), fail_at_(fail_at) {}
    // States the full length even for a source that will fail, which is how a test gets a reply
    // that breaks its stated length.
    std::uint64_t size() const override { return data_.size(); }
    // Gives the smallest of what is asked for, the piece size and what is left, and moves on by
    // that much. An empty span means either the end or a failure; the caller can tell them apart
    // by comparing the bytes it got with size(). The span points into data_, so it is good only
    // while the source lives. fail_at is tested before a piece is made, so a piece may still run
    // past it.
    std::span<const char> next(std::size_t max) override {
        if (at_ >= fail_at_) return {};
        const std::size_t n = std::min({max, piece_, data_.size() - at_});
        const char* p = data_.data() + at_;
        at_ += n;
        return {p, n};
    }

private:
    std::string data_;
    // The position only moves forward, so a source serves one reply. Copies of a reply share it
    // through the shared_ptr, and a second sending would find it used up.
    std::size_t piece_, fail_at_, at_ = 0;
};

net::Response source_reply(std::string data, std::size_t piece, std::size_t fail_at = std::string::npos) {
    net::Response r;
    r.source = std::make_shared<PatternSource>(std::move(data), piece, fail_at);
    return r;
}

// A body of unstated length in pieces of `piece` bytes; it can not go on from `fail_at` on.
class PatternStream : public net::BodyStream {
public:
    PatternStream(std::string data, std::size_t piece, std::size_t fail_at = std::string::npos)
        : data_(std::move(data)), piece_(piece), fail_at_(fail_at) {}
    // False means the stream can not go on; true with an empty piece means it is complete. The
    // text abc in pieces of one gives a, b, c and then an empty string, since substr at the very
    // end is allowed and yields nothing.
    net::Task<bool> next(std::string& out) override {
        if (at_ >= fail_at_) co_return false;
        out = data_.substr(at_, piece_);
        at_ += out.size();
        co_return true;
    }

private:
    std::string data_;
    std::size_t piece_, fail_at_, at_ = 0;
};

net::Response stream_reply(std::string data, std::size_t piece, std::size_t fail_at = std::string::npos) {
    // The empty text reply only brings the status and the content type, which the table later
    // expects to see on a streamed reply; the bytes come from the stream.
    auto r = net::reply_text(200, {}, "application/json");
    r.stream = std::make_shared<PatternStream>(std::move(data), piece, fail_at);
    return r;
}

// The iterator's own descriptor on the directory is counted too. It is there in each call, so two
// counts can be compared with each other but one alone is not exact.
std::size_t open_fds() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

net::Request request(net::Method method = net::GET) {
    net::Request req;
    req.method = method;
    req.method_name = std::string(net::method_text(method));
    req.path = "/x";
    return req;
}

// ---- what prepare_reply settles ---------------------------------------------------------------

TEST(NetReplyPlan, HeaderNamesAndValuesAreCheckedOnBothWires) {
    struct Case {
        const char* what;
        std::string name;
        std::string value;
        // Whether the reply goes out as the handler made it. Otherwise it has to be replaced by an
        // empty 500.
        bool sent;
    };
    const Case cases[] = {
        {"plain", "X-Name", "value", true},
        {"every token character", "!#$%&'*+-.^_`|~09azAZ", "v", true},
        {"tab and obs-text in the value", "Content-Disposition", "attachment;\tfilename=\"caf\xc3\xa9.mp4\"", true},
        {"empty value", "X-Empty", "", true},
        {"space in the name", "X Name", "v", false},
        {"colon in the name", "X:Name", "v", false},
        {"pseudo-header name", ":status", "200", false},
        {"empty name", "", "v", false},
        {"CR LF in the name", "X-A\r\nX-B", "v", false},
        {"non-ASCII name", "X-\xc3\xa9", "v", false},
        {"CR LF in the value", "X-Name", "a\r\nSet-Cookie: stolen=1", false},
        {"lone LF", "X-Name", "a\nb", false},
        {"lone CR", "X-Name", "a\rb", false},
        {"NUL", "X-Name", std::string("a\0b", 3), false},
        {"other control character", "X-Name", "a\x01" "b", false},
        {"DEL", "X-Name", "a\x7f", false},
    };
    for (net::Wire wire : {net::Wire::Http1, net::Wire::Http2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wire == net::Wire::Http1 ? " (http/1)" : " (http/2)"));
            // The two checks on their own must agree with what prepare_reply then decides about
            // the whole reply.
            EXPECT_EQ(net::is_header_name(c.name) && net::is_header_value(c.value), c.sent);
            auto req = request();
            auto resp = text_with(c.name, c.value);
            auto plan = net::prepare_reply(req, resp, wire);
            if (c.sent) {
                EXPECT_EQ(plan.status, 200u);
                // The content-type from reply_text and the header under test, in that order.
                ASSERT_EQ(resp.headers.items.size(), 2u);
                EXPECT_EQ(resp.headers.items[1].second, c.value);
                EXPECT_EQ(plan.length, 2u);
                EXPECT_TRUE(plan.send_body);
            } else {
                // An empty 500: nothing of what the handler set is left.
                EXPECT_EQ(plan.status, 500u);
                // prepare_reply works on the reply in place, so a refusal has to clear the reply
                // itself and not just be noted in the plan.
                EXPECT_TRUE(resp.headers.items.empty());
                EXPECT_TRUE(resp.body.empty());
                EXPECT_EQ(plan.length, 0u);
                // The replacement still says content-length: 0, so a client on a kept connection
                // knows that nothing follows.
                EXPECT_TRUE(plan.states_length);
                EXPECT_FALSE(plan.send_body);
            }
        }
    }
}

// Values are read eight bytes at a time: every byte position of a long value, words and tail.
TEST(NetReplyPlan, ValueCheckSeesEveryPosition) {
    // The explicit count is needed because the string starts with a NUL. 0x1f is the last control
    // character before the space, and 0x7f is DEL, just above the printable range.
    const std::string bad = std::string("\0\r\n\x01\x1f\x7f", 6);
    // The neighbours of the refused bytes: tab is the one control character allowed, ~ is 0x7e
    // right below DEL, and 0x80 and 0xff are the ends of the range with the high bit set.
    const std::string good = "\t \x80\xff~A";
    // Less than a word, exactly one word, one byte more, two words, and two words with a tail of
    // five.
    for (std::size_t size : {1u, 7u, 8u, 9u, 16u, 21u}) {
        for (std::size_t at = 0; at < size; ++at) {
            for (char c : bad) {
                std::string v(size, 'v');
                v[at] = c;
                EXPECT_FALSE(net::is_header_value(v)) << size << " " << at << " " << int(c);
            }
            std::string v(size, 'v');
            for (char c : good) {
                v[at] = c;
                EXPECT_TRUE(net::is_header_value(v)) << size << " " << at << " " << int(c);
            }
        }
    }
    // A tab early in a word does not hide a bad byte later in it or after it.
    EXPECT_FALSE(net::is_header_value("a\tbcdef\rghijklmno"));
    // The line feed is at index 15, the last byte of the second word, while the tab is in the
    // first. In the check before this one the carriage return is at index 7, in the same word as
    // the tab.
    EXPECT_FALSE(net::is_header_value("a\tbcdefghijklmn\no"));
    EXPECT_TRUE(net::is_header_value(""));
}

TEST(NetReplyPlan, ServerOwnedHeadersGoAndHttp2DropsConnectionSpecificOnes) {
    // A lambda, since prepare_reply strips the reply it is given and each protocol needs one that
    // still has all its headers.
    auto make = [] {
        net::Response r = net::reply_text(200, "abc");
        r.headers.add("Content-Length", "999");
        r.headers.add("Transfer-Encoding", "chunked");
        r.headers.add("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
        r.headers.add("Connection", "close");
        r.headers.add("Keep-Alive", "timeout=5");
        r.headers.add("Upgrade", "h2c");
        r.headers.add("TE", "trailers");
        r.headers.add("Proxy-Connection", "keep-alive");
        r.headers.add("X-Kept", "1");
        return r;
    };
    auto req = request();
    auto one = make();
    auto plan1 = net::prepare_reply(req, one, net::Wire::Http1);
    std::vector<std::string> names1;
    for (const auto& [k, v] : one.headers.items) names1.push_back(k);
    // Length, transfer coding, date and Connection are gone because the server writes those
    // itself. The rest keeps its order and spelling on HTTP/1.1.
    EXPECT_EQ(names1, (std::vector<std::string>{"content-type", "Keep-Alive", "Upgrade", "TE", "Proxy-Connection",
                                                "X-Kept"}));
    EXPECT_EQ(plan1.length, 3u);
    // The Connection header is taken out of the list, but its wish lives on in the plan.
    EXPECT_TRUE(plan1.close);
    // header_bytes counts the names and values that are left after the stripping, without
    // separators or line ends.
    std::size_t bytes = 0;
    for (const auto& [k, v] : one.headers.items) bytes += k.size() + v.size();
    EXPECT_EQ(plan1.header_bytes, bytes);

    auto two = make();
    auto plan2 = net::prepare_reply(req, two, net::Wire::Http2);
    std::vector<std::string> names2;
    for (const auto& [k, v] : two.headers.items) names2.push_back(k);
    EXPECT_EQ(names2, (std::vector<std::string>{"content-type", "x-kept"}));  // lower case on HTTP/2
    EXPECT_EQ(plan2.length, 3u);

    auto other = net::reply_text(200, "x");
    other.headers.add("Connection", "keep-alive");
    // Only the value close asks for the end of the connection; keep-alive does not set the flag.
    EXPECT_FALSE(net::prepare_reply(req, other, net::Wire::Http1).close);
}

TEST(NetReplyPlan, StatusesAndHead) {
    struct Case {
        unsigned status;
        unsigned sent;
        bool states_length;
    };
    // Statuses from 200 to 999 pass. Those below 200 or above 999 become a 500, which states a
    // length of zero. 204 and 304 go out as they are, but state no length and drop the body.
    const Case cases[] = {
        {200, 200, true}, {599, 599, true}, {999, 999, true}, {204, 204, false}, {304, 304, false},
        {100, 500, true}, {101, 500, true}, {199, 500, true}, {0, 500, true},   {1000, 500, true},
    };
    for (net::Wire wire : {net::Wire::Http1, net::Wire::Http2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.status);
            auto req = request();
            auto resp = net::reply_text(c.status, "body");
            auto plan = net::prepare_reply(req, resp, wire);
            EXPECT_EQ(plan.status, c.sent);
            EXPECT_EQ(plan.states_length, c.states_length);
            // The body goes out only if the status was kept and allows one: true for 200, false
            // for 204 by its kind and for 100 because it was replaced.
            EXPECT_EQ(plan.send_body, c.sent == c.status && c.states_length);
        }
    }
    // HEAD: the length of what GET would send, no body; a handler may state it alone.
    auto head = request(net::HEAD);
    auto full = net::reply_text(200, "abcdef");
    auto plan = net::prepare_reply(head, full, net::Wire::Http1);
    EXPECT_EQ(plan.length, 6u);
    EXPECT_FALSE(plan.send_body);
    struct Stated {
        std::string value;
        std::uint64_t length;
    };
    // Blanks around the number are ignored. Trailing letters, an empty value, a minus sign or a
    // number too big for 64 bits make the statement count for nothing, and the length falls back
    // to that of the empty body.
    for (const Stated& s : {Stated{"12345", 12345}, Stated{" 77 ", 77}, Stated{"12x", 0}, Stated{"", 0},
                            Stated{"-1", 0}, Stated{"99999999999999999999999", 0}}) {
        SCOPED_TRACE(s.value);
        for (net::Wire wire : {net::Wire::Http1, net::Wire::Http2}) {
            // The reply has no body of its own. With one, the length would come from the body, as
            // in the framing case of the wire table, where a stated 999 gives way to 3.
            auto empty = net::reply_empty(200);
            empty.headers.add("Content-Length", s.value);
            EXPECT_EQ(net::prepare_reply(head, empty, wire).length, s.length);
            auto get = request();
            auto empty_get = net::reply_empty(200);
            empty_get.headers.add("Content-Length", s.value);
            EXPECT_EQ(net::prepare_reply(get, empty_get, wire).length, 0u);  // GET: what is sent
        }
    }
}

TEST(NetReplyPlan, ReplyFiles) {
    test::TempDir dir;
    const std::string data = pattern(100000);
    dir.write("data.bin", data);
    std::filesystem::create_directory(dir.path() / "adir");
    // A plain open of a fifo for reading blocks until somebody opens it for writing, and nobody
    // does here. An open that waits would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    const auto file = dir.path() / "data.bin";
    struct Case {
        const char* what;
        net::Response reply;
        unsigned status;
        // The window expected in the plan after clamping. From offset 1000 a length of 2^40
        // becomes 99000, the rest of the 100000 bytes.
        std::uint64_t offset, length;
    };
    const Case cases[] = {
        {"whole", file_reply(file), 200, 0, data.size()},
        {"window", file_reply(file, 100, 1000), 200, 100, 1000},
        {"length past the end is cut", file_reply(file, 1000, 1ull << 40), 200, 1000, data.size() - 1000},
        {"offset at the end", file_reply(file, data.size()), 200, data.size(), 0},
        {"offset past the end", file_reply(file, data.size() + 1), 500, 0, 0},
        {"missing", file_reply(dir.path() / "none"), 500, 0, 0},
        {"directory", file_reply(dir.path() / "adir"), 500, 0, 0},
        {"fifo, without waiting for a writer", file_reply(dir.path() / "fifo"), 500, 0, 0},
        {"character device", file_reply("/dev/zero"), 500, 0, 0},
    };
    for (net::Wire wire : {net::Wire::Http1, net::Wire::Http2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto req = request();
            // A copy, as prepare_reply changes what it gets and the table is used again for the
            // other protocol.
            auto resp = c.reply;
            auto plan = net::prepare_reply(req, resp, wire);
            EXPECT_EQ(plan.status, c.status);
            EXPECT_EQ(plan.offset, c.offset);
            EXPECT_EQ(plan.length, c.length);
            // An offset exactly at the end is still a good reply, so the file is open there
            // although no byte will be sent.
            EXPECT_EQ(plan.fd >= 0, c.status == 200);
            EXPECT_EQ(plan.send_body, c.length > 0);
            if (plan.fd >= 0) {
                std::string got(plan.length, '\0');
                // pread takes the offset from the plan and does not depend on the descriptor's own
                // position, so this reads just the bytes the plan promises.
                EXPECT_EQ(::pread(plan.fd, got.data(), got.size(), static_cast<off_t>(plan.offset)),
                          static_cast<ssize_t>(got.size()));
                EXPECT_TRUE(got == data.substr(c.offset, c.length));
            }
        }
    }
    // A 204 or 304 sends no body: its file is not even opened.
    auto req = request();
    // The path does not exist and gives a 500 in the table above, so a 304 that stays a 304 shows
    // that the path was not tried.
    auto not_modified = file_reply(dir.path() / "none");
    not_modified.status = 304;
    auto plan = net::prepare_reply(req, not_modified, net::Wire::Http1);
    EXPECT_EQ(plan.status, 304u);
    EXPECT_LT(plan.fd, 0);
    // The plan owns its file until a writer takes it.
    auto whole = file_reply(file);
    int fd = -1;
    {
        auto owned = net::prepare_reply(req, whole, net::Wire::Http2);
        // Only the number is kept, not the ownership, so that the descriptor can be looked at
        // after the plan is gone.
        fd = owned.fd;
        ASSERT_GE(fd, 0);
    }
    // fcntl fails on a number that is not open: the plan closed the file when it went out of
    // scope.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// A head in memory and then a range of a file that is open already: the range must lie whole
// within the file, which the reply shares with its copies.
TEST(NetReplyPlan, HeadAndRangeOfAnOpenFile) {
    test::TempDir dir;
    const std::string data = pattern(10000);
    dir.write("data.bin", data);
    const auto file = dir.path() / "data.bin";
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[1]);
    net::Response piped;
    // A pipe has no size to hold the range against and can not be read from an offset, so it must
    // be refused even though its descriptor is valid.
    piped.file = std::make_shared<const net::OpenFile>(pipe_fds[0]);
    piped.file_length = 10;
    struct Case {
        const char* what;
        net::Response reply;
        net::Method method;
        unsigned status;
        // How many bytes come from memory before the file. length covers both: 6 for the head and
        // 1000 for the window make 1006.
        std::size_t head;
        std::uint64_t length;
        bool send_body;
    };
    // A range of an open file is taken whole or refused: from 9000 of 10000 bytes a length of 1000
    // fits and 1001 gives a 500. A file given by path is cut instead: 100 bytes from 9990 become
    // 10, which with the three bytes of head makes 13.
    const Case cases[] = {
        {"head and window", range_reply(file, "PATPMT", 100, 1000), net::GET, 200, 6, 1006, true},
        {"window, no head", range_reply(file, "", 100, 1000), net::GET, 200, 0, 1000, true},
        {"to the end", range_reply(file, "h", 9000, std::nullopt), net::GET, 200, 1, 1001, true},
        {"exactly the rest", range_reply(file, "h", 9000, 1000), net::GET, 200, 1, 1001, true},
        {"zero-length range after a head", range_reply(file, "head", 10000, 0), net::GET, 200, 4, 4, true},
        {"zero-length range alone", range_reply(file, "", 5000, 0), net::GET, 200, 0, 0, false},
        {"range one past the end", range_reply(file, "h", 9000, 1001), net::GET, 500, 0, 0, false},
        {"offset past the end", range_reply(file, "h", 10001, 0), net::GET, 500, 0, 0, false},
        {"a pipe", piped, net::GET, 500, 0, 0, false},
        {"HEAD states the whole length", range_reply(file, "head", 0, 500), net::HEAD, 200, 4, 504, false},
        {"by path, cut at the end, after a head", [&] {
             auto r = file_reply(file, 9990, 100);
             r.body = "abc";
             return r;
         }(),
         net::GET, 200, 3, 13, true},
        {"a source", source_reply("made as it goes", 4), net::GET, 200, 0, 15, true},
        {"an empty source", source_reply("", 4), net::GET, 200, 0, 0, false},
        // a stream states no length, and an empty one is only known to be empty at its end
        {"a stream", stream_reply("made as it goes", 4), net::GET, 200, 0, 0, true},
        {"an empty stream", stream_reply("", 4), net::GET, 200, 0, 0, true},
        {"HEAD of a stream", stream_reply("made as it goes", 4), net::HEAD, 200, 0, 0, false},
    };
    for (net::Wire wire : {net::Wire::Http1, net::Wire::Http2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto req = request(c.method);
            // The copy has its own headers and body but shares the open file, the source or the
            // stream with the table's entry.
            auto resp = c.reply;
            auto plan = net::prepare_reply(req, resp, wire);
            EXPECT_EQ(plan.status, c.status);
            EXPECT_EQ(plan.length, c.length);
            EXPECT_EQ(plan.send_body, c.send_body);
            if (c.status != 200) {
                EXPECT_LT(plan.fd, 0);
                EXPECT_TRUE(resp.body.empty());
                // The remaining checks describe a reply that goes out, and do not apply to an
                // empty 500.
                continue;
            }
            EXPECT_EQ(plan.head, c.head);
            EXPECT_EQ(plan.states_length, !c.reply.stream);
            // HTTP/1.1 sends a stream in chunks; HTTP/2 frames it anyway
            EXPECT_EQ(plan.chunked, c.reply.stream && wire == net::Wire::Http1);
            // A source or stream makes its bytes itself. The other replies here need the
            // descriptor, even where the range is empty or the request is a HEAD.
            if (!c.reply.source && !c.reply.stream) {
                EXPECT_GE(plan.fd, 0);
            }
        }
    }
}

// ---- one table through both protocols ---------------------------------------------------------

struct WireCase {
    std::string name;  // the request path is "/" + name
    std::string method;
    net::Response reply;  // what the handler answers
    long status;
    // What the client must receive, so it is empty for a HEAD request even where the reply has a
    // body.
    std::string body;
    // Expected headers of the reply; nullopt: absent.
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;
    std::string logged;  // part of the error line the reply leaves ("" for none)
    std::function<net::Response()> make{};  // a fresh reply for each request, instead of `reply`
};

// What is left of a refused reply: a length of zero and neither the content type nor the X-Name
// that the handler had set.
const std::vector<std::pair<std::string, std::optional<std::string>>> kReplaced = {
    {"content-length", "0"}, {"content-type", std::nullopt}, {"x-name", std::nullopt}};

// The range replies open their files while the table is built, so data.bin and big.bin have to be
// there before. Several rows count on data being 100000 bytes long: range-to-end takes the last
// 1000 from 99000, and range-past-end asks for one more.
std::vector<WireCase> wire_cases(const std::filesystem::path& dir, const std::string& data) {
    const auto file = dir / "data.bin";
    auto status = [](unsigned s) { return net::reply_text(s, "early"); };
    auto head_only = net::reply_empty(200);
    head_only.headers.add("Content-Length", "12345");
    // The handler states a wrong length and a transfer coding it does not use. Both must give way
    // to the real length of 3, while its ordinary header stays.
    auto framing = net::reply_text(200, "abc");
    framing.headers.add("Content-Length", "999");
    framing.headers.add("Transfer-Encoding", "chunked");
    framing.headers.add("X-Name", "kept");
    const std::string off = std::to_string(data.size() + 1);
    // big-range leaves out the first and the last byte of a 6 MiB file and puts six bytes in
    // front, so its length is 6 MiB - 2 + 6, that is 6 MiB + 4. The source and stream rows set
    // make, because a source or stream that was sent once is used up and each row is requested
    // once per transport.
    return {
        {"json", "GET", net::reply_json(200, boost::json::object{{"a", 1}}), 200, R"({"a":1})",
         {{"content-type", "application/json"}, {"content-length", "7"}}, ""},
        {"text", "GET", net::reply_text(201, "made"), 201, "made", {{"content-type", "text/plain; charset=utf-8"}}, ""},
        {"empty", "GET", net::reply_empty(404), 404, "", {{"content-length", "0"}}, ""},
        {"no-content", "GET", net::reply_text(204, "dropped"), 204, "", {{"content-length", std::nullopt}}, ""},
        {"head", "HEAD", net::reply_text(200, "abcdef"), 200, "", {{"content-length", "6"}}, ""},
        {"head-stated", "HEAD", head_only, 200, "", {{"content-length", "12345"}}, ""},
        {"framing", "GET", framing, 200, "abc",
         {{"content-length", "3"}, {"transfer-encoding", std::nullopt}, {"x-name", "kept"}}, ""},
        {"utf8-value", "GET", text_with("Content-Disposition", "attachment; filename=\"caf\xc3\xa9.mp4\""), 200, "ok",
         {{"content-disposition", "attachment; filename=\"caf\xc3\xa9.mp4\""}}, ""},
        {"file", "GET", file_reply(file), 200, data,
         {{"content-type", "application/octet-stream"}, {"content-length", std::to_string(data.size())}}, ""},
        {"file-window", "GET", file_reply(file, 70000, 2000), 200, data.substr(70000, 2000),
         {{"content-length", "2000"}}, ""},
        {"file-cut", "GET", file_reply(file, data.size() - 10, 1000), 200, data.substr(data.size() - 10),
         {{"content-length", "10"}}, ""},
        {"file-at-end", "GET", file_reply(file, data.size()), 200, "", {{"content-length", "0"}}, ""},
        {"file-past-end", "GET", file_reply(file, data.size() + 1), 500, "", kReplaced,
         "holds " + std::to_string(data.size()) + " bytes, the reply starts at " + off},
        {"file-head", "HEAD", file_reply(file, 10, 20), 200, "", {{"content-length", "20"}}, ""},
        {"file-missing", "GET", file_reply(dir / "none"), 500, "", kReplaced, ""},
        {"file-directory", "GET", file_reply(dir / "adir"), 500, "", kReplaced, "is not a regular file"},
        {"file-fifo", "GET", file_reply(dir / "fifo"), 500, "", kReplaced, "is not a regular file"},
        {"name-space", "GET", text_with("X Name", "v"), 500, "", kReplaced, "header name \"X Name\""},
        {"name-colon", "GET", text_with("X-Name:", "v"), 500, "", kReplaced, "header name \"X-Name:\""},
        {"name-empty", "GET", text_with("", "v"), 500, "", kReplaced, "header name \"\""},
        {"value-crlf", "GET", text_with("X-Name", "v\r\nX-Injected: 1"), 500, "",
         {{"content-length", "0"}, {"x-name", std::nullopt}, {"x-injected", std::nullopt}},
         "control character 0x0d in the value of header X-Name"},
        {"value-lf", "GET", text_with("X-Name", "v\nX-Injected: 1"), 500, "",
         {{"content-length", "0"}, {"x-injected", std::nullopt}},
         "control character 0x0a in the value of header X-Name"},
        {"value-nul", "GET", text_with("X-Name", std::string("v\0w", 3)), 500, "", kReplaced,
         "control character 0x00 in the value of header X-Name"},
        {"value-ctl", "GET", text_with("X-Name", "v\x1bw"), 500, "", kReplaced,
         "control character 0x1b in the value of header X-Name"},
        {"status-100", "GET", status(100), 500, "", kReplaced, "has the status 100"},
        {"status-101", "GET", status(101), 500, "", kReplaced, "has the status 101"},
        {"status-0", "GET", status(0), 500, "", kReplaced, "has the status 0"},
        {"head-range", "GET", range_reply(file, "<<head>>", 70000, 2000), 200, "<<head>>" + data.substr(70000, 2000),
         {{"content-type", "video/MP2T"}, {"content-length", "2008"}}, ""},
        {"range-to-end", "GET", range_reply(file, "", 99000, std::nullopt), 200, data.substr(99000),
         {{"content-length", "1000"}}, ""},
        {"head-zero-range", "GET", range_reply(file, "only", 500, 0), 200, "only", {{"content-length", "4"}}, ""},
        {"zero-range", "GET", range_reply(file, "", 500, 0), 200, "", {{"content-length", "0"}}, ""},
        {"range-head-request", "HEAD", range_reply(file, "abc", 0, 100), 200, "", {{"content-length", "103"}}, ""},
        {"range-past-end", "GET", range_reply(file, "h", 99000, 1001), 500, "", kReplaced,
         "holds 100000 bytes, the reply takes 1001 from 99000"},
        {"head-path", "GET",
         [&] {
             auto r = file_reply(file, 10, 20);
             r.body = "head:";
             return r;
         }(),
         200, "head:" + data.substr(10, 20), {{"content-length", "25"}}, ""},
        {"big-range", "GET", range_reply(dir / "big.bin", "PATPMT", 1, (6u << 20) - 2), 200,
         "PATPMT" + pattern(6u << 20).substr(1, (6u << 20) - 2), {{"content-length", std::to_string((6u << 20) + 4)}},
         ""},
        {"source", "GET", {}, 200, pattern(3u << 20), {{"content-length", std::to_string(3u << 20)}}, "",
         [] { return source_reply(pattern(3u << 20), 777); }},
        {"source-empty", "GET", {}, 200, "", {{"content-length", "0"}}, "", [] { return source_reply("", 1); }},
        {"stream", "GET", {}, 200, pattern(3u << 20), {{"content-length", std::nullopt}, {"content-type", "application/json"}}, "",
         [] { return stream_reply(pattern(3u << 20), 100000); }},
        {"stream-empty", "GET", {}, 200, "", {{"content-length", std::nullopt}}, "", [] { return stream_reply("", 1); }},
        {"stream-head", "HEAD", {}, 200, "", {{"content-length", std::nullopt}}, "",
         [] { return stream_reply("abc", 1); }},
    };
}

struct Transport {
    const char* name;
    bool tls;
    HttpVersion version;
    // The version curl reports for the finished transfer: 11 for HTTP/1.1, 20 for HTTP/2.
    long wire_version;
};

// Without TLS there is no ALPN to agree on HTTP/2, so the client has to speak it from its first
// byte. Over TLS the handshake settles the protocol.
const Transport kTransports[] = {
    {"http/1.1", false, HttpVersion::Http11, 11},
    {"h2c prior knowledge", false, HttpVersion::Http2PriorKnowledge, 20},
    {"https/1.1", true, HttpVersion::Http11, 11},
    {"h2 by alpn", true, HttpVersion::Http2, 20},
};

class NetReplyWire : public ::testing::Test {
protected:
    // The order matters: the files, the directory and the fifo must exist before the table is
    // built, because building it opens some of them.
    void SetUp() override {
        data_ = pattern(100000);
        dir_.write("data.bin", data_);
        dir_.write("big.bin", pattern(6u << 20));
        std::filesystem::create_directory(dir_.path() / "adir");
        ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
        // Makes a self-signed certificate with an unencrypted key, then rewrites the key in the
        // traditional PEM form that the server is given. The output goes to ssl.log, which is
        // shown if a step fails.
        const std::string cmd = "cd '" + dir_.path().string() +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k8.pem -out cert.pem -days 2 "
                                "-subj /CN=127.0.0.1 > ssl.log 2>&1 && openssl rsa -in k8.pem -traditional -out "
                                "k1.pem >> ssl.log 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << dir_.read("ssl.log");
        std::filesystem::create_directories(dir_.path() / "logs");
        logger::init_log("info", dir_.path() / "logs");
        // Shared and const: the handlers read this one table and never change it, and hand out
        // copies of its replies.
        cases_ = std::make_shared<const std::vector<WireCase>>(wire_cases(dir_.path(), data_));
    }
    // Runs before the members are destroyed, so the logger lets go of its files while their
    // directory is still there.
    void TearDown() override { logger::shutdown_log(); }

    net::AppFactory app() const {
        // Captures the table by shared pointer and not the fixture, so the factory and the apps it
        // makes hold on to the rows by themselves.
        return [cases = cases_] {
            net::App app;
            // With no routes added each request ends up here. Rows are looked up by path alone,
            // whatever the method, and an unknown name gets a 404.
            app.fallback = [cases](net::Request& req) -> net::Task<net::Response> {
                for (const WireCase& c : *cases)
                    if (req.path == "/" + c.name) co_return c.make ? c.make() : c.reply;
                co_return net::reply_empty(404);
            };
            return app;
        };
    }

    // Certificate and key come from SetUp. Plain and TLS servers run the same application, so a
    // difference in the replies comes from the transport.
    std::unique_ptr<TestServer> server(bool tls) const {
        if (!tls) return std::make_unique<TestServer>(app());
        return std::make_unique<TestServer>(
            app(), TestServer::small_settings(),
            net::TlsConfig{(dir_.path() / "cert.pem").string(), (dir_.path() / "k1.pem").string()});
    }

    std::string error_log() const {
        // Shutting the logger down gets the lines written out, so the file is complete when it is
        // read. It is started again afterwards, which leaves things as SetUp did.
        logger::shutdown_log();
        std::ifstream in(dir_.path() / "logs" / "zeri-error.log");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        logger::init_log("info", dir_.path() / "logs");
        return all;
    }

    // Declared first and so destroyed last: the table, with the files it holds open, goes before
    // the directory does.
    test::TempDir dir_;
    std::string data_;
    std::shared_ptr<const std::vector<WireCase>> cases_;
};

// Every reply of the table arrives the same over HTTP/1.1 and HTTP/2, plain and over TLS; what
// a handler got wrong is an empty 500 on each, with an error logged.
TEST_F(NetReplyWire, OneTableThroughEveryProtocol) {
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        auto srv = server(t.tls);
        for (const WireCase& c : *cases_) {
            SCOPED_TRACE(c.name);
            CurlRequest req;
            req.method = c.method;
            req.url = srv->url("/" + c.name);
            req.version = t.version;
            auto r = test::curl_perform(req);
            ASSERT_TRUE(r.ok()) << r.error;
            // Without this a client that fell back to HTTP/1.1 would pass the table and HTTP/2
            // would go untested.
            EXPECT_EQ(r.http_version, t.wire_version);
            EXPECT_EQ(r.status, c.status);
            // Not EXPECT_EQ, which would print bodies of several megabytes on a mismatch; the
            // sizes say enough.
            EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes instead of " << c.body.size();
            // header() gives nullopt for a missing header, so a row that expects nullopt checks
            // for absence with the same comparison.
            for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << name;
            EXPECT_TRUE(r.header("date").has_value());
            // The server adds the date itself, so it must be there exactly once on each reply,
            // including the empty 500s.
            EXPECT_EQ(r.header_all("date").size(), 1u);
        }
    }
    // Read once, after the last transport. The servers were locals of the loop and are gone by
    // now.
    const std::string log = error_log();
    for (const WireCase& c : *cases_) {
        if (c.logged.empty()) continue;
        SCOPED_TRACE(c.name);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // The values themselves are not logged (a header may carry a secret).
    EXPECT_EQ(log.find("X-Injected"), std::string::npos);
}

// A file that shrinks while its range goes out, or a source that can not go on: the length went
// out already, so the reply is cut (HTTP/1: the connection, HTTP/2: the stream). The client sees a
// short body and no hang, the server goes on serving, and no descriptor is left open.
TEST_F(NetReplyWire, BodyThatEndsEarlyAbortsTheReply) {
    // 48 times the amount after which the client cuts the file, so a large part of the range is
    // still to be sent when the file shrinks.
    static constexpr std::size_t kSize = 48u << 20;
    const auto path = dir_.path() / "shrink.bin";
    // Taken before the first server starts. What the fixture holds open is part of this count and
    // of the one at the end, so it cancels out.
    const std::size_t fds_before = open_fds();
    auto factory = [path] {
        net::App app;
        app.fallback = [path](net::Request& req) -> net::Task<net::Response> {
            // The file is opened anew for each request, at its full size, so the range is valid
            // when the reply is prepared and becomes too long only later.
            if (req.path == "/shrink") co_return range_reply(path, "head", 0, kSize);
            // Claims 8 MiB and stops after the first one. With pieces of 4096 bytes that is after
            // 256 full pieces.
            if (req.path == "/fail") co_return source_reply(std::string(8u << 20, 's'), 4096, 1u << 20);
            if (req.path == "/stream-fail") co_return stream_reply(std::string(8u << 20, 's'), 4096, 1u << 20);
            co_return net::reply_text(200, "still here");
        };
        return app;
    };
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        // Filled in by one of the two forms below and destroyed at the end of each round, so its
        // descriptors are closed before the final count.
        std::optional<TestServer> srv;
        if (t.tls)
            srv.emplace(factory, TestServer::small_settings(),
                        net::TlsConfig{(dir_.path() / "cert.pem").string(), (dir_.path() / "k1.pem").string()});
        else
            srv.emplace(factory);
        // what, the length stated (none for a stream), the whole body's
        const std::tuple<const char*, std::optional<std::size_t>, std::size_t> kinds[] = {
            {"/shrink", kSize + 4, kSize + 4}, {"/fail", 8u << 20, 8u << 20}, {"/stream-fail", std::nullopt, 8u << 20}};
        for (const auto& [what, stated, whole] : kinds) {
            SCOPED_TRACE(what);
            {
                // An earlier round may have cut the file to 1000 bytes, so it is written anew. The
                // block closes the stream, which puts the last bytes on disk before the request
                // starts.
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                const std::string block(1u << 20, 'f');
                for (std::size_t i = 0; i < kSize / block.size(); ++i) out << block;
            }
            bool cut = false;
            CurlRequest req;
            req.url = srv->url(what);
            req.version = t.version;
            req.timeout = std::chrono::seconds(30);
            // Called as data arrives. After the first MiB the file is cut, once: exchange sets the
            // flag and returns its old value, and it is not reached before the threshold.
            req.on_data = [&](std::size_t received) {
                if (received >= (1u << 20) && !std::exchange(cut, true))
                    std::filesystem::resize_file(path, 1000);
            };
            const auto start = std::chrono::steady_clock::now();
            auto r = test::curl_perform(req);
            // Stricter than the timeout of 30 seconds on purpose. A transfer that hangs would also
            // end in an error there, and without this check it would pass for a reply that was
            // cut.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            EXPECT_FALSE(r.ok()) << r.status << " with " << r.body.size() << " bytes";
            // the head was out
            EXPECT_EQ(r.header("content-length"), stated ? std::optional(std::to_string(*stated)) : std::nullopt);
            // (Over HTTP/2 the frames not yet out when the stream is reset may be dropped.)
            EXPECT_GE(r.body.size(), std::string_view(what) == "/shrink" ? 1u << 20 : 1u);
            // The client must notice that it got less than the whole. For the stream no length was
            // stated, so only the missing end of the framing can tell it.
            EXPECT_LT(r.body.size(), whole);
            // One more request to the same server, to show that the broken reply took down nothing
            // but itself.
            CurlRequest after;
            after.url = srv->url("/ok");
            after.version = t.version;
            auto again = test::curl_perform(after);
            EXPECT_EQ(again.body, "still here") << again.error;
        }
    }
    // The last server is gone by now, so a file left open by a reply that was cut would make this
    // count higher.
    EXPECT_EQ(open_fds(), fds_before);
}

// The bytes on an HTTP/1.1 connection: nothing a handler put into a header reaches the wire.
TEST_F(NetReplyWire, Http1BytesCarryNoInjectedLine) {
    auto srv = server(false);
    for (const char* name : {"value-crlf", "value-lf", "value-nul", "name-space", "status-101"}) {
        SCOPED_TRACE(name);
        // A bare socket instead of curl, because the check is about the exact bytes and not about
        // what a client makes of them.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(srv->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Ends the read after five silent seconds, so a server that does not close the connection
        // can not block the test forever.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Asking for close makes the server end the connection after its reply, which is how the
        // read loop below finds the end.
        const std::string request = std::string("GET /") + name + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << got;
        EXPECT_NE(got.find("\r\ncontent-length: 0\r\n"), std::string::npos) << got;
        // The blank line that ends the head is the last thing sent, so no body follows it.
        EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
        EXPECT_EQ(got.find("Injected"), std::string::npos) << got;
        EXPECT_EQ(got.find("X-Name"), std::string::npos) << got;
        // The body that the handler of status-101 gave; it must go along with the refused status.
        EXPECT_EQ(got.find("early"), std::string::npos) << got;
    }
}

// A handler's own "Connection" header (not "close") keeps its place among the headers on
// HTTP/1; the server adds none of its own, and says "close" in it when the connection ends.
TEST(NetReplyOwnConnection, KeptInPlaceOrTurnedIntoClose) {
    TestServer srv([] {
        net::App app;
        app.fallback = [](net::Request&) -> net::Task<net::Response> {
            auto r = net::reply_text(200, "ok");
            // Goes in front of the content type, while X-Last comes after Connection. With
            // neighbours on both sides the test can tell whether the header keeps its place.
            r.headers.items.insert(r.headers.items.begin(), {"X-First", "1"});
            r.headers.add("Connection", "Keep-Alive");
            r.headers.add("X-Last", "2");
            co_return r;
        };
        return app;
    });
    // Sends one raw request and returns the reply up to its body. The failures in it are not
    // fatal, since a lambda that returns a string can not use ASSERT.
    auto exchange = [&](const std::string& request) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(srv.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::string got;
        char buf[4096];
        ssize_t n;
        // Stops at the body rather than at the end of the connection: a kept connection stays
        // open, and reading on would only wait for the two second timeout.
        while (got.find("\r\n\r\nok") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return got;
    };
    auto kept = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(kept.find("\r\nX-First: 1\r\ncontent-type: text/plain; charset=utf-8\r\nConnection: Keep-Alive\r\nX-Last: 2\r\n"),
              std::string::npos)
        << kept;
    // The search is case-sensitive. The handler wrote a capital C, so a match here would be a
    // second header in lower case.
    EXPECT_EQ(kept.find("connection:"), std::string::npos) << kept;
    auto closed = exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The value is exchanged where the header stands, still before X-Last, and the handler's
    // spelling of the name stays.
    EXPECT_NE(closed.find("\r\nConnection: close\r\nX-Last: 2\r\n"), std::string::npos) << closed;
    EXPECT_EQ(closed.find("Keep-Alive"), std::string::npos) << closed;
    // HTTP/1.0 closes by default, so here the client has to ask for the connection to be kept, and
    // the handler's header is also the answer to that.
    auto old = exchange("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(old.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos) << old;
    EXPECT_EQ(old.find("connection:"), std::string::npos) << old;
}

// HTTP/1.0 has no chunks: a stream goes out as it is and the connection's close ends it; on
// HTTP/1.1 the chunks carry it and the connection serves the next request.
TEST(NetReplyStream, FramedByTheConnectionsVersion) {
    const std::string data = pattern(1u << 20);
    TestServer srv([data] {
        net::App app;
        app.fallback = [data](net::Request& req) -> net::Task<net::Response> {
            // 1 MiB does not divide evenly by 70000: fourteen full pieces and one of 68576 bytes,
            // so the short last piece is covered as well.
            if (req.path == "/stream") co_return stream_reply(data, 70000);
            co_return net::reply_text(200, "next");
        };
        return app;
    });
    CurlRequest req;
    req.url = srv.url("/stream");
    req.version = HttpVersion::Http10;
    auto old = test::curl_perform(req);
    ASSERT_TRUE(old.ok()) << old.error;
    EXPECT_TRUE(old.body == data) << old.body.size();
    EXPECT_EQ(old.header("transfer-encoding"), std::nullopt);
    // The close is the only mark of the body's end here, so the server has to announce it.
    EXPECT_EQ(old.header("connection"), "close");

    // A session keeps its connection between requests, which the check on new_connections below
    // depends on.
    test::CurlSession session;
    req.version = HttpVersion::Http11;
    auto chunked = session.perform(req);
    ASSERT_TRUE(chunked.ok()) << chunked.error;
    EXPECT_TRUE(chunked.body == data) << chunked.body.size();
    EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
    CurlRequest next;
    next.url = srv.url("/next");
    auto after = session.perform(next);
    EXPECT_EQ(after.body, "next");
    // The second request went over the same connection. That works only if the chunked body was
    // ended properly and left no stray bytes before the next reply.
    EXPECT_EQ(after.new_connections, 0);
}

}  // namespace reply_test
