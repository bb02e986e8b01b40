// The quick head reader against Beast's request parser: whatever it takes it must read exactly
// as Beast does, and whatever it leaves must be left untouched for Beast.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include "net/quick_head.h"

// Named, not anonymous: the test files are compiled in batches.
namespace quick_head_test {

using namespace zeri;
namespace bhttp = boost::beast::http;

// Both readers get the same limit, so a head is too long for one exactly when it is meant to be
// too long for the other.
constexpr std::size_t kLimit = 1024;

// Holds copies, because the parser whose strings they come from is a local of beast_head and is
// gone when that returns.
struct BeastHead {
    std::string method, target;
    // In Beast's form, major times ten plus minor: 11 for HTTP/1.1 and 10 for HTTP/1.0.
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::uint64_t> length;
    bool keep_alive = false;
    std::size_t size = 0;
};

// Gives nullopt both for a head that Beast refuses and for one that is not complete yet.
std::optional<BeastHead> beast_head(std::string_view text) {
    bhttp::request_parser<bhttp::empty_body> p;
    p.header_limit(kLimit);
    // Beast checks a stated Content-Length against its body limit while it reads the head. Without
    // this the sample with a length of 1844674407370955161 would be refused for its size.
    p.body_limit(boost::none);
    boost::system::error_code ec;
    // The parser is not eager, so put stops after the blank line and returns the size of the head
    // alone. For the pipelined sample the second request is not counted.
    std::size_t used = p.put(boost::asio::buffer(text.data(), text.size()), ec);
    if (ec || !p.is_header_done()) return std::nullopt;
    BeastHead h;
    const auto& m = p.get();
    h.method = std::string(m.method_string());
    h.target = std::string(m.target());
    h.version = m.version();
    for (const auto& f : m) h.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto n = p.content_length()) h.length = *n;
    h.keep_alive = p.keep_alive();
    h.size = used;
    return h;
}

TEST(QuickHead, ReadsWhatItTakesExactlyAsBeastDoes) {
    const std::string taken[] = {
        "POST /v1/cs/on_input_push HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 5\r\n"
        "Content-Type: application/json\r\n\r\n{\"a\"}",
        "GET / HTTP/1.1\r\n\r\n",
        "GET /a?b=c&d=%20e#frag HTTP/1.0\r\nHost: x\r\n\r\n",
        "GET http://host:1/abs/form?q HTTP/1.1\r\nHost: host\r\n\r\n",
        "DELETE /x HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /x HTTP/1.1\r\nconnection: Keep-Alive\r\n\r\n",
        "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "GET /x HTTP/1.0\r\nConnection: close\r\n\r\n",
        "GET /x HTTP/1.1\r\nConnection: foo\r\n\r\n",
        "PROPFIND /x HTTP/1.1\r\nX-Blanks:   padded value \t \r\nX-Empty:\r\nX-Tab:\tin\tside\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-Punct: a,b;c=\"d\" (e) [f] {g}\r\nX-Colon: a:b:c\r\n\r\n",
        "POST /x HTTP/1.1\r\nContent-Length: 000\r\n\r\n",
        "POST /x HTTP/1.1\r\nContent-Length: 1844674407370955161\r\n\r\n",
        "GET /x HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nG: 7\r\nH: 8\r\nI: 9\r\nJ: 10\r\n\r\n",
        "GET /pipelined HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
    };
    for (const auto& text : taken) {
        SCOPED_TRACE(text);
        auto expected = beast_head(text);
        // Guards the table itself: a sample that Beast refuses has nothing to be compared with.
        ASSERT_TRUE(expected);
        net::Request req;
        auto quick = net::read_quick_head(text, kLimit, req);
        ASSERT_TRUE(quick);
        EXPECT_EQ(req.method_name, expected->method);
        EXPECT_EQ(req.target, expected->target);
        EXPECT_EQ(static_cast<unsigned>(quick->version), expected->version);
        // Compares the order of the fields, the spelling of their names and the values with outer
        // blanks removed. X-Empty has to appear with an empty value rather than be left out.
        EXPECT_EQ(req.headers.items, expected->fields);
        // An absent length and a length of zero are different results: the sample with 000 must
        // give 0, the plain GET none.
        EXPECT_EQ(quick->content_length, expected->length);
        EXPECT_EQ(quick->keep_alive, expected->keep_alive);
        EXPECT_EQ(quick->size, expected->size);
    }
}

TEST(QuickHead, LeavesEverythingUnusualToBeastUntouched) {
    // Being left is not the same as being wrong: a chunked body or an upgrade is valid HTTP that
    // the quick reader hands over. The length 18446744073709551616 is 2^64, one more than 64 bits
    // can hold.
    const std::string left[] = {
        "",
        "GET /x HTTP/1.1\r\nHost: x\r\n",                          // not whole yet
        "\r\nGET /x HTTP/1.1\r\n\r\n",                             // blank line first
        "GET /x HTTP/1.1\r\nX: " + std::string(kLimit, 'a') + "\r\n\r\n",  // over the head limit
        "GET /x HTTP/2.0\r\n\r\n",
        "GET /x HTTP/1.1 \r\n\r\n",
        "GET  /x HTTP/1.1\r\n\r\n",
        "GET /x\tHTTP/1.1\r\n\r\n",
        "G(T /x HTTP/1.1\r\n\r\n",
        "GET /\xC3\xA9 HTTP/1.1\r\n\r\n",                          // obs-text in the target
        "GET /x HTTP/1.1\r\nX-Obs: caf\xC3\xA9\r\n\r\n",           // obs-text in a value
        "GET /x HTTP/1.1\r\nX-Ctl: a\x01z\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-Fold: a\r\n b\r\n\r\n",              // obs-fold
        "GET /x HTTP/1.1\r\nBad Name: x\r\n\r\n",
        "GET /x HTTP/1.1\r\nNoColon\r\n\r\n",
        "GET /x HTTP/1.1\r\n: empty-name\r\n\r\n",
        "GET /x HTTP/1.1\nHost: x\r\n\r\n",                        // bare LF
        "GET /x HTTP/1.1\r\nHost: x\ry\r\n\r\n",                   // bare CR
        "POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
        "POST /x HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n",
        "POST /x HTTP/1.1\r\nContent-Length: +5\r\n\r\n",
        "POST /x HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
        "POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET /x HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
        "GET /x HTTP/1.1\r\nConnection: upgrade\r\n\r\n",
        "GET /x HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
        "GET /x HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
    };
    for (const auto& text : left) {
        SCOPED_TRACE(text);
        // A new request for each sample, so a reader that stored the method or target before it
        // gave up further on would be seen by the checks below.
        net::Request req;
        EXPECT_FALSE(net::read_quick_head(text, kLimit, req));
        EXPECT_TRUE(req.method_name.empty());
        EXPECT_TRUE(req.target.empty());
        EXPECT_TRUE(req.headers.items.empty());
    }
}

}  // namespace quick_head_test
