// The messages the cascade sends its superior platform and its answers, byte for byte; the
// numbering of local channels; the catalog split into datagrams.
#include "gb28181/up/messages.h"

#include <gtest/gtest.h>

#include <set>

#include "gb28181/common/catalog_xml.h"
#include "gb28181/common/registry.h"
#include "gb28181/up/invites.h"
#include "gb28181/up/state.h"
#include "gb28181/up/timed_task.h"

// Named, not anonymous: the test files are compiled in batches.
namespace cascade_test {

using namespace zeri::gb28181;
using common::SipMessage;

// The literals throughout these tests are built from these values, so a change here breaks them in
// many places. The two domains are equal on purpose or not, but `domain_id` alone can be told
// apart where a test changes it; the hosts and ports differ, so a mixed-up side shows in Via or
// Contact.
up::Cascade settings() {
    up::Cascade c;
    c.server_id = "34020000002000000001";
    c.domain_id = "3402000000";
    c.local_host = "127.0.0.1";
    c.local_port = 5061;
    c.super_host = "10.0.0.9";
    c.super_port = 5060;
    c.super_id = "34020000002000000002";
    c.super_domain = "3402000000";
    c.password = "secret";
    c.expires = 3600;
    c.keep_alive_interval = 60;
    c.regist_retry_interval = 10;
    return c;
}

const up::Fresh kFresh{"z9hG4bK0123456789", "1700000000000", "555", "123456789"};

// A text that does not parse marks the test as failed but lets it run on with an empty message.
// The error is streamed only when the expectation fails, so `error()` is not called on a good
// result.
SipMessage parsed(const std::string& text) {
    auto m = common::parse_sip(text);
    EXPECT_TRUE(m) << m.error();
    return m.value_or(SipMessage{});
}

// Whole strings are compared because header order is part of the expectation and differs by
// message: REGISTER ends with Content-Length, the keep-alive puts it before User-Agent, and the
// catalog message has Server instead and no Contact.
TEST(CascadeMessages, RegisterKeepAliveAndCatalogAreByteExact) {
    const auto c = settings();
    EXPECT_EQ(up::make_register(c, kFresh)->to_string(),
              "REGISTER sip:34020000002000000002@3402000000 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:5061;rport;branch=z9hG4bK0123456789\r\n"
              "From: <sip:34020000002000000001@3402000000>;tag=1700000000000\r\n"
              "To: <sip:34020000002000000002@3402000000>\r\n"
              "Call-ID: 555\r\n"
              "CSeq: 1 REGISTER\r\n"
              "Contact: <sip:34020000002000000001@127.0.0.1:5061>\r\n"
              "Max-Forwards: 70\r\n"
              "User-Agent: Orvane\r\n"
              "Expires: 3600\r\n"
              "Content-Length: 0\r\n\r\n");

    // The body ends right after `</Notify>` with no line break. Its size feeds the expected
    // Content-Length below, so one extra byte here would fail in two places.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>123456789</SN>\n"
        "<DeviceID>34020000002000000001</DeviceID>\n<Status>OK</Status>\n<Info>\n</Info>\n</Notify>";
    EXPECT_EQ(up::make_keep_alive(c, kFresh)->to_string(),
              "MESSAGE sip:34020000002000000002@3402000000 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:5061;rport;branch=z9hG4bK0123456789\r\n"
              "From: <sip:34020000002000000001@3402000000>;tag=1700000000000\r\n"
              "To: <sip:34020000002000000002@3402000000>\r\n"
              "Call-ID: 555\r\n"
              "CSeq: 1 MESSAGE\r\n"
              "Contact: <sip:34020000002000000001@127.0.0.1:5061>\r\n"
              "Max-Forwards: 70\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n"
              "User-Agent: Orvane\r\n\r\n" + body);

    // Only the channel's number is passed in, so Name, Manufacturer, Model and Address stay as
    // empty elements. ParentID is the cascade's own id, and CivilCode is its domain.
    const std::string catalog =
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Response>\n<CmdType>Catalog</CmdType>\n<SN>77</SN>\n"
        "<DeviceID>34020000002000000001</DeviceID>\n<SumNum>1</SumNum>\n<DeviceList Num=\"1\">\n"
        "<Item>\n<DeviceID>34020000001310000001</DeviceID>\n<Name></Name>\n<Manufacturer></Manufacturer>\n"
        "<Model></Model>\n<CivilCode>3402000000</CivilCode>\n<Address></Address>\n<Parental>0</Parental>\n"
        "<ParentID>34020000002000000001</ParentID>\n<SafetyWay>0</SafetyWay>\n<RegisterWay>1</RegisterWay>\n"
        "<Secrecy>0</Secrecy>\n<Status>ON</Status>\n</Item>\n</DeviceList>\n</Response>";
    // The SN is the caller's "77", echoed from a query, and not the SN in `kFresh`. The separate 1
    // is the total for SumNum, while `Num` counts the items of this one body; they part ways once
    // a catalog is split.
    EXPECT_EQ(up::catalog_body(c, "77", 1, {"34020000001310000001"}), catalog);
    EXPECT_EQ(up::make_catalog_message(c, kFresh, catalog).to_string(),
              "MESSAGE sip:34020000002000000002@3402000000 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:5061;rport;branch=z9hG4bK0123456789\r\n"
              "From: <sip:34020000002000000001@3402000000>;tag=1700000000000\r\n"
              "To: <sip:34020000002000000002@3402000000>\r\n"
              "Call-ID: 555\r\n"
              "Max-Forwards: 70\r\n"
              "Content-Type: Application/MANSCDP+xml\r\n"
              "CSeq: 1 MESSAGE\r\n"
              "Content-Length: " + std::to_string(catalog.size()) + "\r\n"
              "Server: Orvane\r\n\r\n" + catalog);

    // Values from the settings are escaped, never spliced into the markup.
    auto odd = c;
    odd.domain_id = "<a&b>";
    EXPECT_NE(up::catalog_body(odd, "1", 1, {"x"}).find("<CivilCode>&lt;a&amp;b&gt;</CivilCode>"), std::string::npos);

    // A local host that is not an address cannot be written into Via.
    auto named = c;
    named.local_host = "gateway.local";
    EXPECT_FALSE(up::make_register(named, kFresh));
}

// The superior's own Contact by default: the authorised REGISTER must not take it for ours.
std::string challenge(const std::string& cseq, const std::string& www,
                      std::optional<std::string> contact = "<sip:34020000002000000002@10.0.0.9:5060>") {
    // The answer carries what a server adds on its way back, `rport=5061` in Via and `tag=99` in
    // To. The test below expects neither in the next REGISTER. An empty `www` or a missing
    // `contact` leaves that header out altogether.
    return "SIP/2.0 401 Unauthorized\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5061;rport=5061;branch=z9hG4bK0123456789\r\n"
           "From: <sip:34020000002000000001@3402000000>;tag=1700000000000\r\n"
           "To: <sip:34020000002000000002@3402000000>;tag=99\r\n"
           "Call-ID: 555\r\n"
           "CSeq: " + cseq + " REGISTER\r\n" +
           (contact ? "Contact: " + *contact + "\r\n" : "") +
           (www.empty() ? "" : "WWW-Authenticate: " + www + "\r\n") + "Content-Length: 0\r\n\r\n";
}

// Each case feeds one 401 to `make_auth_register`. The tag and Call-ID of the result can come only
// from that 401, as neither the settings nor the other arguments hold them.
TEST(CascadeMessages, AuthorisedRegisterAnswersTheChallenge) {
    const auto c = settings();
    struct Case {
        std::string cseq, www;
        // One field serves both outcomes without a flag: a success that should have failed does
        // not contain the error text, and a failure that should have succeeded has an error unlike
        // the expected headers.
        std::string expect;  // the CSeq and Authorization lines, or the error
    };
    // CSeq goes up by one, while nc repeats the challenged number in eight digits: 5 gives `CSeq:
    // 6` and `nc=00000005`. Without a qop there is no nc or cnonce. An offered opaque is echoed
    // even when empty, and "auth" is picked from "auth-int,auth". 4294967295 is the largest 32-bit
    // value, so it has no successor and must be refused.
    const Case cases[] = {
        {"1", R"(Digest realm="3402000000", nonce="abc")",
         "CSeq: 2 REGISTER\r\nContact: <sip:34020000002000000001@127.0.0.1:5061>\r\nAuthorization: Digest "
         "username=\"34020000002000000002\", realm=\"3402000000\", nonce=\"abc\", "
         "uri=\"sip:34020000002000000002@3402000000\", response=\"1dcf7494e9f0806d859ca7f6a04a437b\"\r\n"},
        {"1", R"(Digest realm="3402000000", nonce="abc", qop="auth", opaque="", algorithm=MD5)",
         "CSeq: 2 REGISTER\r\nContact: <sip:34020000002000000001@127.0.0.1:5061>\r\nAuthorization: Digest "
         "username=\"34020000002000000002\", realm=\"3402000000\", nonce=\"abc\", "
         "uri=\"sip:34020000002000000002@3402000000\", response=\"1055ec4fee8de95d9433e54d64f3ebb5\", algorithm=MD5, "
         "opaque=\"\", qop=\"auth\", nc=00000001, cnonce=\"cn1\"\r\n"},
        {"5", R"(Digest realm="3402000000", nonce="abc", qop="auth-int,auth")",
         "CSeq: 6 REGISTER\r\nContact: <sip:34020000002000000001@127.0.0.1:5061>\r\nAuthorization: Digest "
         "username=\"34020000002000000002\", realm=\"3402000000\", nonce=\"abc\", "
         "uri=\"sip:34020000002000000002@3402000000\", response=\"964dadb2104fc96a775b146c4d4528b6\", qop=\"auth\", "
         "nc=00000005, cnonce=\"cn1\"\r\n"},
        {"300", R"(Digest realm="3402000000", nonce="abc", qop="auth")", "CSeq: 301 REGISTER\r\n"},
        {"1", "", "missing header WWW-Authenticate"},
        {"1", R"(Basic realm="x")", "the challenge is not a digest"},
        {"1", R"(Digest nonce="abc")", "the challenge has no realm or nonce"},
        {"1", R"(Digest realm="r", nonce="n", qop="other")", "the challenge offers an unknown qop"},
        {"1", R"(Digest realm="r", nonce="n", algorithm=ROT13)", "unsupported digest algorithm ROT13"},
        {"4294967295", R"(Digest realm="r", nonce="n")", "the cseq number can not be raised"},
    };
    for (const auto& k : cases) {
        // Branch and cnonce are passed in fixed. The cnonce enters the digest when a qop is used,
        // so a random one would make the expected response values impossible to write down.
        auto out = up::make_auth_register(parsed(challenge(k.cseq, k.www)), c, "z9hG4bK1111111111", "cn1");
        if (!out) {
            EXPECT_EQ(out.error(), k.expect) << k.www;
            continue;
        }
        const auto text = out->to_string();
        // The expected text runs from CSeq over Contact to the end of Authorization, so finding it
        // also proves that these headers are adjacent and in this order.
        EXPECT_NE(text.find(k.expect), std::string::npos) << text;
        // To must be back to its form without a tag and Via must have a bare `rport` with the new
        // branch, while the From tag and Call-ID stay those of the first attempt.
        EXPECT_TRUE(text.starts_with("REGISTER sip:34020000002000000002@3402000000 SIP/2.0\r\n"
                                     "Via: SIP/2.0/UDP 127.0.0.1:5061;rport;branch=z9hG4bK1111111111\r\n"
                                     "From: <sip:34020000002000000001@3402000000>;tag=1700000000000\r\n"
                                     "To: <sip:34020000002000000002@3402000000>\r\nCall-ID: 555\r\n"))
            << text;
        EXPECT_TRUE(text.ends_with("\r\nMax-Forwards: 70\r\nUser-Agent: Orvane\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n"));
    }
    // A 401 without Contact, the usual form, is answered with our binding all the same.
    auto no_contact =
        up::make_auth_register(parsed(challenge("1", R"(Digest realm="r", nonce="n")", std::nullopt)), c, "b", "cn");
    // An assertion that stops the test, because the next line dereferences the result.
    ASSERT_TRUE(no_contact) << no_contact.error();
    EXPECT_EQ(*no_contact->header("Contact"), "<sip:34020000002000000001@127.0.0.1:5061>");
}

TEST(CascadeNumbering, RuleAndEdges) {
    const std::string server = "34020000002000000001";
    const std::string domain = "3402000000";
    struct Case {
        std::string channel, server, domain;
        std::optional<std::string> number;
    };
    // A foreign id gives its characters 11 to 20 to our domain: 4401000000|1310000007 becomes
    // 3402000000|1310000007, and in the 22-character id the final 99 is dropped. If those ten
    // equal the server id's own, only the first four are kept and the six given digits follow:
    // 3402000000 + 2000 + 654321. With the domain "34020" the same rule yields just 15 characters.
    const Case cases[] = {
        {"34020000001310000001", server, domain, "34020000001310000001"},  // in our domain: kept
        {"44010000001310000007", server, domain, "34020000001310000007"},  // outside: our domain, its tail
        {"44010000002000000001", server, domain, "34020000002000654321"},  // its tail is ours: random digits
        {"3402000000", server, domain, "3402000000"},                      // short but in our domain: kept whole
        {"440100000013100", server, domain, std::nullopt},                 // too short to renumber
        {"", server, domain, std::nullopt},
        {"44010000001310000007", "3402000000200", domain, std::nullopt},   // server id too short
        {"44010000001310000007", server, "34020", "340201310000007"},      // odd domain: prefixed as it is
        {"4401000000131000000799", server, domain, "34020000001310000007"},  // long: only the tail is taken
    };
    // The six "random" digits are an argument, here 654321, so the collision case has a
    // predictable result.
    for (const auto& k : cases)
        EXPECT_EQ(up::make_device_id(k.channel, k.server, k.domain, "654321"), k.number) << k.channel;
}

// Covers what a pass must guarantee beyond the rule for a single id: numbers are unique over all
// devices, and once given they do not change.
TEST(CascadeNumbering, PassesGiveDistinctNumbersOnceAndKeepThem) {
    // The registry and the number map are shared by the whole process, so this test empties both
    // before it starts and again when it is done.
    auto& reg = common::GB28181_CHANNEL_LIST();
    auto channel = [](std::string id) {
        common::Channel ch;
        ch.device_id = std::move(id);
        return ch;
    };
    // Other tests of this process leave channels and numbers behind.
    up::GB28181_CASCADE_CHANNEL_LIST().clear();
    reg.clear();
    // Replaces the channel table of a device outright; the callback ignores the previous state.
    // The flag vector gets one false entry per channel so that its length matches the table.
    const auto put = [&](const std::string& device, const std::vector<common::Channel>& channels) {
        reg.update(device, channels.size(), [&](const common::DeviceChannels*, std::size_t) {
            return common::DeviceChannels{std::make_shared<const common::ChannelTable>(channels),
                                          std::vector<bool>(channels.size())};
        });
    };
    // "short" has too few characters to be renumbered and so must end up without a number.
    put("44010000001320000001", {channel("44010000001310000007"), channel("44010000002000000001"), channel("short")});
    // The same tail under another domain, and the same channel under a second device.
    put("45010000001320000001", {channel("45010000001310000007"), channel("44010000001310000007")});
    const std::string server = "34020000002000000001";
    up::timed_task::number_channels(server, "3402000000");
    auto& map = up::GB28181_CASCADE_CHANNEL_LIST();
    // A copy, not a reference, so that the comparison after the second pass is made against the
    // state of the first.
    const std::map<std::string, std::string> first = map.numbers();
    // Five channels went in and "short" drops out, which leaves four. Keys join device and channel
    // id with an underscore, so the channel seen under two devices counts twice.
    EXPECT_EQ(first.size(), 4u);
    // Three entries compete for the tail 1310000007. The one under the first device is expected to
    // get the plain number, so the other two must receive something else.
    EXPECT_EQ(first.at("44010000001320000001_44010000001310000007"), "34020000001310000007");
    std::set<std::string> distinct;
    for (const auto& [k, v] : first) {
        distinct.insert(v);
        EXPECT_EQ(v.size(), 20u) << k;
        EXPECT_TRUE(v.starts_with("3402000000")) << k;
        EXPECT_NE(v, server);
    }
    // A set drops repeated values, so equal sizes mean that no number was given twice.
    EXPECT_EQ(distinct.size(), first.size());
    // This channel's tail is that of the server id, so its last six digits are random and only the
    // first 14 characters can be checked.
    EXPECT_TRUE(first.at("44010000001320000001_44010000002000000001").starts_with("34020000002000"));

    // A second pass changes nothing; a channel gone from the device side keeps its number.
    reg.erase("45010000001320000001");
    // The second device is no longer in the registry, yet its two entries must still be in the map
    // with the same values.
    up::timed_task::number_channels(server, "3402000000");
    EXPECT_EQ(map.numbers(), first);
    // Leaves the shared lists empty for whichever test runs next in this process.
    map.clear();
    reg.clear();
}

TEST(CascadeCatalog, SplitsUnderTheDatagramLimitAndReassembles) {
    const auto c = settings();
    // Zero checks the empty catalog, the small counts check the step from one item to several, and
    // 300 is enough to need more than one datagram.
    for (std::size_t n : {0u, 1u, 2u, 3u, 300u}) {
        std::vector<std::string> numbers;
        // The 13-digit prefix and seven padded digits make a full 20-character id, the last of 300
        // being 34020000001310000299. Ids of real length matter, as the split goes by size.
        for (std::size_t i = 0; i < n; ++i) numbers.push_back(fmt::format("3402000000131{:07}", i));
        const auto bodies = up::catalog_bodies(c, "42", numbers);
        // Even with no channels there must be one body, since the superior still waits for an
        // answer to its query.
        ASSERT_FALSE(bodies.empty());
        std::vector<std::string> seen;
        for (const auto& body : bodies) {
            // The limit is measured on the complete message, headers included, with freshly drawn
            // values of the length that is really sent.
            const auto datagram = up::make_catalog_message(c, up::Fresh::make(), body).to_string();
            EXPECT_LT(datagram.size(), up::kMaxCatalogDatagram) << n;
            // Read back with the gateway's own reader of device catalogs.
            auto read = common::read_catalog_response(body);
            // An empty catalog is checked as text only; whether the reader accepts it is left open
            // here.
            if (n == 0) {
                EXPECT_NE(body.find("<SumNum>0</SumNum>\n<DeviceList Num=\"0\">\n</DeviceList>"), std::string::npos);
                continue;
            }
            ASSERT_TRUE(read) << read.error();
            // SumNum repeats the overall total in each part, whereas Num is the count of that
            // part. The receiver needs the first to know when the catalog is complete.
            EXPECT_EQ(read->sum_num, n);
            EXPECT_EQ(read->num, read->items.size());
            EXPECT_EQ(read->sn, "42");
            for (const auto& item : read->items) seen.push_back(item.device_id);
        }
        // Comparing the joined list with the input catches lost, doubled and reordered channels at
        // the part boundaries in one go.
        EXPECT_EQ(seen, numbers);
    }
}

// Sent by the superior to us, so From and To are the reverse of those in our own messages.
// Content-Length is computed, which lets malformed bodies still arrive in a well-formed SIP
// message.
std::string message_request(const std::string& body) {
    return "MESSAGE sip:34020000002000000001@3402000000 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.0.0.9:5060;rport;branch=z9hG4bK77\r\n"
           "From: <sip:34020000002000000002@3402000000>;tag=s1\r\n"
           "To: <sip:34020000002000000001@3402000000>\r\n"
           "Call-ID: q1\r\n"
           "CSeq: 20 MESSAGE\r\n"
           "Content-Type: Application/MANSCDP+xml\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(CascadeCatalog, QueryIsAnsweredOnlyWhenItIsOursAndReadable) {
    const std::string server = "34020000002000000001";
    // The arguments are spliced in unescaped so that cases can supply broken values.
    const auto query = [](std::string sn, std::string id, std::string cmd = "<CmdType>Catalog</CmdType>") {
        return "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Query>\n" + cmd + "\n<SN>" + sn + "</SN>\n<DeviceID>" +
               id + "</DeviceID>\n</Query>\n";
    };
    struct Case {
        std::string body;
        int status;
        std::optional<std::string> sn;
    };
    // Only the exact form passes. Refused are padding inside CmdType, an SN that is empty or not
    // all digits, a doubled SN, a stray "<" after the document and bytes that do not form a
    // readable text.
    const Case cases[] = {
        {query("17", server), 200, "17"},
        {query("17", "34020000001310000001"), 400, std::nullopt},  // a channel's number
        {query("17", "34020000002000000002"), 400, std::nullopt},  // the superior's own id
        {query("17", server, "<CmdType> Catalog </CmdType>"), 400, std::nullopt},
        {query("17", server, "<CmdType>DeviceInfo</CmdType>"), 400, std::nullopt},
        {query("1a7", server), 400, std::nullopt},
        {query("", server), 400, std::nullopt},
        {query("17", server) + "<", 400, std::nullopt},
        {"<Query><CmdType>Catalog</CmdType><SN>1</SN><SN>2</SN><DeviceID>" + server + "</DeviceID></Query>", 400,
         std::nullopt},
        {"\xff\xfe<CmdType>Catalog</CmdType>", 400, std::nullopt},
    };
    for (const auto& k : cases) {
        auto out = up::make_message_answer(parsed(message_request(k.body)), server);
        // A bad body is not an error of the call: the superior gets a 400. Only a request that
        // lacks what an answer needs, such as Via below, yields an error.
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->response.status, k.status) << k.body;
        // The SN is set only together with a 200. It tells the caller that a catalog has to follow
        // and which SN to echo in it.
        EXPECT_EQ(out->catalog_sn, k.sn) << k.body;
    }
    auto ok = up::make_message_answer(parsed(message_request(query("17", server))), server);
    const auto text = ok->response.to_string();
    // Our To tag is generated for each answer, so the text is compared up to `tag=` and then again
    // from Call-ID onwards.
    EXPECT_TRUE(text.starts_with("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;rport;branch=z9hG4bK77\r\n"
                                 "From: <sip:34020000002000000002@3402000000>;tag=s1\r\n"
                                 "To: <sip:34020000002000000001@3402000000>;tag="))
        << text;
    EXPECT_TRUE(text.ends_with("\r\nCall-ID: q1\r\nCSeq: 20 MESSAGE\r\nContent-Length: 0\r\nUser-Agent: Orvane\r\n\r\n"));

    auto no_via = parsed(message_request(query("17", server)));
    // The header is removed after parsing, so the error comes from building the answer and not
    // from the parser.
    std::erase_if(no_via.headers, [](const auto& h) { return h.name == "Via"; });
    EXPECT_EQ(up::make_message_answer(no_via, server).error(), "missing header Via");
}

TEST(CascadeInvite, TryingAndOkAreByteExact) {
    const auto c = settings();
    const std::string offer = "v=0\r\no=x 0 0 IN IP4 10.0.0.9\r\ns=Play\r\nm=video 9000 RTP/AVP 96\r\ny=0100000001\r\n";
    const auto invite = parsed(
        "INVITE sip:34020000001310000007@3402000000 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.0.0.9:5060;rport;branch=z9hG4bK88\r\n"
        "From: <sip:34020000002000000002@3402000000>;tag=s2\r\n"
        "To: <sip:34020000001310000007@3402000000>\r\n"
        "Call-ID: inv1\r\n"
        "CSeq: 1 INVITE\r\n"
        "Content-Type: APPLICATION/SDP\r\n"
        "Content-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer);
    // The provisional answer echoes To without a tag, unlike the 200 below.
    EXPECT_EQ(up::make_try_response(invite)->to_string(),
              "SIP/2.0 100 Trying\r\n"
              "Via: SIP/2.0/UDP 10.0.0.9:5060;rport;branch=z9hG4bK88\r\n"
              "From: <sip:34020000002000000002@3402000000>;tag=s2\r\n"
              "To: <sip:34020000001310000007@3402000000>\r\n"
              "Call-ID: inv1\r\n"
              "CSeq: 1 INVITE\r\n"
              "User-Agent: Orvane\r\n"
              "Content-Length: 0\r\n\r\n");

    const std::string sdp =
        "v=0\r\no=34020000001310000007 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=video 20002 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\na=filesize:0\r\ny=0100000001\r\n";
    EXPECT_EQ(up::make_sdp("34020000001310000007", "127.0.0.1", "0100000001"), sdp);
    // Empty arguments leave their lines in place with empty values, so `y=` is still written and
    // no line is dropped.
    EXPECT_EQ(up::make_sdp("", "127.0.0.1", ""),
              "v=0\r\no= 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              "m=video 20002 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\na=filesize:0\r\ny=\r\n");

    // To is taken from the argument, tag included, in place of the one in the INVITE. Contact
    // names the cascade's own server id, not the invited channel.
    EXPECT_EQ(up::make_ok_response(invite, "<sip:34020000001310000007@3402000000>;tag=9", sdp, c)->to_string(),
              "SIP/2.0 200 OK\r\n"
              "Via: SIP/2.0/UDP 10.0.0.9:5060;rport;branch=z9hG4bK88\r\n"
              "From: <sip:34020000002000000002@3402000000>;tag=s2\r\n"
              "To: <sip:34020000001310000007@3402000000>;tag=9\r\n"
              "Call-ID: inv1\r\n"
              "CSeq: 1 INVITE\r\n"
              "Contact: <sip:34020000002000000001@127.0.0.1:5061>\r\n"
              "Content-Type: Application/SDP\r\n"
              "User-Agent: Orvane\r\n"
              "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);

    // Both answers copy these headers from the INVITE, so the loss of any one must stop them. For
    // the 200 this includes To, although its value is supplied by the caller.
    for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
        auto broken = invite;
        std::erase_if(broken.headers, [&](const auto& h) { return h.name == name; });
        EXPECT_FALSE(up::make_try_response(broken)) << name;
        EXPECT_FALSE(up::make_ok_response(broken, "<sip:x@y>;tag=1", sdp, c)) << name;
    }
}

TEST(CascadeState, AnswersMatchOnlyOutstandingRequests) {
    auto& info = up::GB28181_REGIST_TO_SUPER_INFO();
    // Call-ID, CSeq number and method together identify the request. Each of the three refusals
    // that follow differs in just one of them, and none may use up the wait, or the matches after
    // them would fail.
    info.note_request("r1", 1, "REGISTER");
    EXPECT_FALSE(info.answers("r1", 2, "REGISTER", true));
    EXPECT_FALSE(info.answers("r1", 1, "MESSAGE", true));
    EXPECT_FALSE(info.answers("other", 1, "REGISTER", true));
    // The last argument says whether the answer is final. With false the request stays
    // outstanding; the next line, with true, ends the wait, so the order of these checks matters.
    EXPECT_TRUE(info.answers("r1", 1, "REGISTER", false));  // a provisional keeps the wait
    EXPECT_TRUE(info.answers("r1", 1, "REGISTER", true));
    EXPECT_FALSE(info.answers("r1", 1, "REGISTER", true));  // a retransmitted final is a stranger now
}

// An INVITE of the superior with Call-ID `call_id` (and a Contact unless `contact` is empty).
up::InviteTx invitation(const std::string& call_id, const std::string& contact = "<sip:34020000002000000002@10.0.0.9:5060>") {
    std::string text = "INVITE sip:34020000001310000007@3402000000 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 10.0.0.9:5060;rport;branch=z9hG4bK1\r\n"
                       "From: <sip:34020000002000000002@3402000000>;tag=up1\r\n"
                       "To: <sip:34020000001310000007@3402000000>\r\n"
                       "Call-ID: " + call_id + "\r\nCSeq: 1 INVITE\r\n";
    if (!contact.empty()) text += "Contact: " + contact + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    // `to` is our To with the tag we added, which the INVITE itself does not have. It has to be
    // kept, since a BYE from our side needs it.
    return {.invite = parsed(text), .peer = "10.0.0.9:5060", .to = "<sip:34020000001310000007@3402000000>;tag=ours"};
}

TEST(CascadeInvite, TableIsBoundedAndEndsSilentInvitations) {
    using Clock = up::InviteTable::Clock;
    // With room for three, the fourth call-id is the first to push another out.
    up::InviteTable table(3);
    // `add` appends the entries it pushes out here. The vector is never emptied in this test, so
    // the sizes checked are running totals.
    std::vector<std::shared_ptr<up::InviteTx>> ended;
    auto a = table.add("a", invitation("a"), ended);
    ASSERT_TRUE(a);
    // A Call-ID already in the table yields null and leaves the existing entry alone, so a
    // repeated INVITE does not start a second invitation.
    EXPECT_FALSE(table.add("a", invitation("a"), ended));  // a retransmission
    auto b = table.add("b", invitation("b"), ended);
    auto c = table.add("c", invitation("c"), ended);
    EXPECT_TRUE(ended.empty());

    // Full: the oldest gives way, one per newcomer.
    auto d = table.add("d", invitation("d"), ended);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], a);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.find("a"));

    // Only an acknowledged invitation times out, once its time-out has passed since the ACK.
    const auto t0 = Clock::now();
    const auto timeout = std::chrono::milliseconds(4000);
    // The handles share the entry with the table, so writing through them is enough for
    // `take_silent` to see it.
    b->acked = true;
    b->acked_at = t0;
    c->acked = true;
    // Acknowledged two seconds after `b`, so `c` falls due at t0 + 6 s and must survive the call
    // at t0 + 4 s.
    c->acked_at = t0 + std::chrono::seconds(2);
    // The limit is inclusive: 3999 ms is too early, exactly 4000 ms is enough.
    EXPECT_TRUE(table.take_silent(t0 + std::chrono::milliseconds(3999), timeout).empty());
    // Entries handed back are also removed from the table, so an invitation is ended once and not
    // again on the next sweep.
    auto silent = table.take_silent(t0 + timeout, timeout);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0], b);
    EXPECT_FALSE(table.find("b"));
    EXPECT_TRUE(table.take_silent(t0 + std::chrono::hours(1), timeout).size() == 1u);  // c; d was never acknowledged
    EXPECT_EQ(table.size(), 1u);

    // An entry is removed only as itself: a newer one under the same Call-ID stays.
    table.erase("d", a);
    EXPECT_TRUE(table.find("d"));
    table.erase("d", d);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.add("e", invitation("e"), ended));
    EXPECT_EQ(ended.size(), 1u);  // room again, nobody else ended
}

TEST(CascadeInvite, ByeEndsOurSideOfTheDialog) {
    const auto c = settings();
    struct Case {
        const char* name;
        std::string contact;
        std::string uri;
    };
    // Port 5070 differs from the configured 5060, so the first case can pass only if the URI comes
    // from the Contact. The other two fall back to the request URI passed as the last argument.
    const Case cases[] = {
        {"to the invite's contact", "<sip:34020000002000000002@10.0.0.9:5070>", "sip:34020000002000000002@10.0.0.9:5070"},
        {"no contact: the superior's uri", "", "sip:34020000002000000002@3402000000"},
        {"an unreadable contact: the same", "<tel:123>", "sip:34020000002000000002@3402000000"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto bye = up::make_bye(invitation("call-7", k.contact), c.local_host, c.local_port, "z9hG4bK42", c.request_uri());
        ASSERT_TRUE(bye) << bye.error();
        // From and To are swapped against the INVITE because the BYE goes the other way: our
        // tagged To becomes From, and the superior's From, tag `up1`, becomes To. The Call-ID
        // stays, while CSeq counts our own requests in the dialog and therefore starts at 1.
        EXPECT_EQ(bye->to_string(), "BYE " + k.uri + " SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 127.0.0.1:5061;rport;branch=z9hG4bK42\r\n"
                                    "From: <sip:34020000001310000007@3402000000>;tag=ours\r\n"
                                    "To: <sip:34020000002000000002@3402000000>;tag=up1\r\n"
                                    "Call-ID: call-7\r\n"
                                    "CSeq: 1 BYE\r\n"
                                    "Max-Forwards: 70\r\n"
                                    "User-Agent: Orvane\r\n"
                                    "Content-Length: 0\r\n\r\n");
    }
}

}  // namespace cascade_test
