// The SIP reader and the messages the gateway writes, byte for byte.
#include "gb28181/common/sip.h"

#include <gtest/gtest.h>

#include <regex>

#include "gb28181/common/digest.h"
#include "gb28181/common/ids.h"
#include "gb28181/down/answer.h"
#include "gb28181/down/catalog.h"
#include "gb28181/down/device_control.h"
#include "gb28181/down/invite.h"
#include "gb28181/down/sip_register.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace sip_test {

using namespace zeri::gb28181;
using common::SipMessage;

// Fresh identifiers replaced by names, so whole messages compare.
std::string fixed(std::string text) {
    // The patterns fix the length as well as the place of an identifier. One of the wrong length
    // keeps its digits and the comparison fails; for the same reason the ten-digit From tag of
    // kRegister stays as it is.
    text = std::regex_replace(text, std::regex("branch=z9hG4bK[0-9]{10}"), "branch=BRANCH");
    text = std::regex_replace(text, std::regex("tag=[0-9]{13}"), "tag=TAG");
    // Nothing around the digits is matched here, which works because the device, channel and
    // server ids have only 20 of them.
    text = std::regex_replace(text, std::regex("[0-9]{32}"), "CALLID");
    text = std::regex_replace(text, std::regex("<SN>[0-9]{9}</SN>"), "<SN>SN</SN>");
    text = std::regex_replace(text, std::regex("nonce=\"[0-9a-f]{64}\""), "nonce=\"NONCE\"");
    return text;
}

SipMessage parsed(std::string_view text) {
    // A text that does not parse is recorded as a failure and an empty message returned, so the
    // calling test goes on. error() is evaluated only when the check fails.
    auto m = common::parse_sip(text);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : SipMessage{};
}

// The To header has a display name and an old tag on purpose: an answer must keep the name and
// replace the tag. Max-Forwards and User-Agent are there to be left out of the answers.
const std::string kRegister =
    "REGISTER sip:34020000002000000001@3402000000 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.64:5060;rport;branch=z9hG4bK1371463273\r\n"
    "From: <sip:34020000001320000001@3402000000>;tag=2043466181\r\n"
    "To: \"cam\" <sip:34020000001320000001@3402000000>;tag=old\r\n"
    "Call-ID: 1011047669\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Contact: <sip:34020000001320000001@192.168.1.64:5060>\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: IP Camera\r\n"
    "Expires: 3600\r\n"
    "Content-Length: 0\r\n\r\n";

TEST(Gb28181Sip, ReadsMessagesStrictly) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // Left empty, the body is not compared.
        std::string body = {};
    };
    // With a Content-Length the body is cut to it, so "abcdef" with a length of 3 reads as "abc",
    // and a body shorter than its length is refused. Without one the body is all that follows the
    // blank line. "l" is the short name of Content-Length, so "two lengths" is a header given
    // twice, refused even though both say 0.
    const std::vector<Case> cases = {
        {"register", kRegister, true},
        {"response", "SIP/2.0 200 OK\r\nCall-ID: a\r\nCSeq: 1 INVITE\r\nl: 3\r\n\r\nabcdef", true, "abc"},
        {"bare line feeds", "MESSAGE sip:a@b SIP/2.0\nCall-ID: x\n\nbody", true, "body"},
        {"folded header", "OPTIONS sip:a@b SIP/2.0\r\nSubject: one\r\n two\r\n\r\n", true},
        {"no blank line", "OPTIONS sip:a@b SIP/2.0\r\nCall-ID: x\r\n", false},
        {"short body", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 10\r\n\r\nabc", false},
        {"two lengths", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 0\r\nl: 0\r\n\r\n", false},
        {"bad length", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: -1\r\n\r\n", false},
        {"bad version", "MESSAGE sip:a@b SIP/3.0\r\n\r\n", false},
        {"bad status", "SIP/2.0 99 Odd\r\n\r\n", false},
        {"header without colon", "MESSAGE sip:a@b SIP/2.0\r\nCall-ID x\r\n\r\n", false},
        {"control byte in a header", std::string("MESSAGE sip:a@b SIP/2.0\r\nCall-ID: \x01\r\n\r\n"), false},
        {"fold before any header", "MESSAGE sip:a@b SIP/2.0\r\n folded\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = common::parse_sip(c.text);
        // A wrong outcome ends the whole test here, which also keeps the lines below from using a
        // message that is not there.
        ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error());
        if (m && !c.body.empty()) {
            EXPECT_EQ(m->body, c.body);
        }
    }
    const auto reg = parsed(kRegister);
    EXPECT_EQ(reg.method, "REGISTER");
    // Header names are looked up without regard to case.
    EXPECT_EQ(*reg.header("call-id"), "1011047669");
    // A folded line is joined to the one before it with a single space.
    EXPECT_EQ(*parsed("OPTIONS sip:a@b SIP/2.0\r\ni: x\r\nSubject: one\r\n two\r\n\r\n").header("Subject"), "one two");
    // "i" is the short form of Call-ID and is found under the long name.
    EXPECT_EQ(*parsed("OPTIONS sip:a@b SIP/2.0\r\ni: x\r\n\r\n").header("Call-ID"), "x");
}

TEST(Gb28181Sip, ReadsTypedHeaders) {
    // The brackets only separate an IPv6 address from its port, so the host is kept without them;
    // whoever writes it into a header has to put them back, as the BYE below shows.
    auto uri = common::parse_sip_uri("sip:34020000001320000001@[::1]:5062;transport=udp");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->user, "34020000001320000001");
    EXPECT_EQ(uri->host, "::1");
    EXPECT_EQ(uri->port, 5062);
    EXPECT_FALSE(common::parse_sip_uri("http://a"));
    // 99999 does not fit a port, whose largest value is 65535.
    EXPECT_FALSE(common::parse_sip_uri("sip:a@host:99999"));

    // The "<" inside the quoted name must not be taken for the start of the address. The display
    // name keeps its quotes, so writing the value out gives the same text again.
    auto na = common::parse_name_addr("\"a<b\" <sip:u@h>;tag=1;x");
    ASSERT_TRUE(na);
    EXPECT_EQ(na->display, "\"a<b\"");
    EXPECT_EQ(na->to_string(), "\"a<b\" <sip:u@h>;tag=1;x");
    // Without angle brackets the parameters after the address belong to the header and not to the
    // URI. Writing it out adds the brackets, which makes that plain.
    EXPECT_EQ(common::parse_name_addr("sip:u@h;tag=9")->to_string(), "<sip:u@h>;tag=9");
    // A bracket that is left over, before or after the address, makes the whole value unreadable.
    EXPECT_FALSE(common::parse_name_addr("sip:u@h?x>"));
    EXPECT_FALSE(common::parse_name_addr("<sip:u@h?<x>"));

    // One Via header may list several hops separated by commas; the first one is what is read.
    auto via = common::parse_via("SIP/2.0/UDP 192.168.1.64:5060;rport;branch=z9hG4bK1, SIP/2.0/UDP x:1");
    ASSERT_TRUE(via);
    EXPECT_EQ(via->host, "192.168.1.64");
    EXPECT_EQ(via->port, 5060);
    EXPECT_EQ(*common::find_param(via->params, "branch")->value, "z9hG4bK1");
    EXPECT_FALSE(common::parse_via("SIP/2.0/UDP [::1:5060"));

    EXPECT_EQ(common::parse_cseq("20 MESSAGE")->method, "MESSAGE");
    EXPECT_FALSE(common::parse_cseq("x MESSAGE"));

    // The escaped quote inside the realm does not end the value.
    EXPECT_TRUE(common::parse_digest_params(R"(Digest username="a", realm="b\"c", nc=00000001)"));
    // A parameter given twice, another scheme and a quote that is never closed are each refused.
    EXPECT_FALSE(common::parse_digest_params(R"(Digest username="a", username="b")"));
    EXPECT_FALSE(common::parse_digest_params(R"(Basic abc)"));
    EXPECT_FALSE(common::parse_digest_params(R"(Digest username="a)"));
}

TEST(Gb28181Sip, MakesFreshIdentifiers) {
    // Repeated because the values are random: a generator that dropped leading zeros would give a
    // short one only now and then.
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(std::regex_match(common::make_branch(), std::regex("z9hG4bK[0-9]{10}")));
        EXPECT_TRUE(std::regex_match(common::make_call_id(), std::regex("[0-9]{32}")));
        EXPECT_TRUE(std::regex_match(common::make_sn(), std::regex("[0-9]{9}")));
        EXPECT_TRUE(std::regex_match(common::make_six_sn(), std::regex("[0-9]{6}")));
        EXPECT_TRUE(std::regex_match(common::make_ssrc_last4char(), std::regex("[0-9]{4}")));
        EXPECT_TRUE(std::regex_match(common::make_cnonce(), std::regex("[0-9a-z]{19}")));
    }
    // A tag never starts with a zero, unlike the values above, whose patterns allow it.
    EXPECT_TRUE(std::regex_match(common::make_tag(), std::regex("[1-9][0-9]{12}")));
    EXPECT_TRUE(common::is_gb_id("34020000001320000001"));
    // In turn 19 digits, 21 digits, 20 characters with a letter at the end, and nothing at all.
    for (const char* bad : {"3402000000132000000", "340200000013200000012", "3402000000132000000a", ""})
        EXPECT_FALSE(common::is_gb_id(bad)) << bad;
}

TEST(Gb28181Sip, AnswersRegisterAndMessageByteForByte) {
    const auto req = parsed(kRegister);
    // The headers every answer takes over from the request, in this order. Only the To tag is new.
    const std::string head =
        "Via: SIP/2.0/UDP 192.168.1.64:5060;rport;branch=z9hG4bK1371463273\r\n"
        "From: <sip:34020000001320000001@3402000000>;tag=2043466181\r\n"
        "To: \"cam\" <sip:34020000001320000001@3402000000>;tag=TAG\r\n"
        "Call-ID: 1011047669\r\n"
        "CSeq: 1 REGISTER\r\n";
    const std::string contact = "Contact: <sip:34020000001320000001@192.168.1.64:5060>\r\n";
    const std::string tail = "Content-Length: 0\r\nServer: Orvane\r\n";
    // The expected text goes through fixed() too: the branch of the request has ten digits itself
    // and would otherwise be renamed on one side only.
    EXPECT_EQ(fixed(down::make_200response(req)->to_string()),
              fixed("SIP/2.0 200 OK\r\n" + head + contact + "Expires: 3600\r\n" + tail + "\r\n"));
    EXPECT_EQ(fixed(down::make_404response(req)->to_string()),
              fixed("SIP/2.0 404 NotFound\r\n" + head + contact + "Expires: 3600\r\n" + tail + "\r\n"));
    // The challenge leaves out Expires and puts its own header last. The nonce "n" is too short
    // for fixed() to rename, so it is compared as given, and the final argument shows up as
    // stale=TRUE.
    EXPECT_EQ(fixed(down::make_digest_401response(req, "3402000000", "n", true)->to_string()),
              fixed("SIP/2.0 401 Unauthorized\r\n" + head + contact + tail) +
                  "WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"n\", opaque=\"\", stale=TRUE, algorithm=MD5, "
                  "qop=\"auth\"\r\n\r\n");
    // The plain answer has neither Contact nor Expires, so it is the common headers and the tail
    // alone.
    EXPECT_EQ(fixed(down::make_plain_answer(req, 200, "OK")->to_string()), fixed("SIP/2.0 200 OK\r\n" + head + tail + "\r\n"));

    // What the answer copies must be there.
    for (const char* header : {"Via", "From", "To", "Call-ID", "CSeq", "Contact"}) {
        // Each round takes one header out of a fresh copy, so a refusal can only come from that
        // header. Expires is not in the list.
        auto without = req;
        std::erase_if(without.headers, [&](const auto& h) { return h.name == header; });
        EXPECT_FALSE(down::make_200response(without)) << header;
    }
}

TEST(Gb28181Sip, WritesRequestsByteForByte) {
    const std::string channel = "34020000001320000001";
    auto query = down::make_catalog_query("10.0.0.1", 5060, channel, "3402000000", "34020000002000000001", "3402000000");
    ASSERT_TRUE(query);
    const std::string query_body =
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Query>\n<CmdType>Catalog</CmdType>\n<SN>SN</SN>\n"
        "<DeviceID>34020000001320000001</DeviceID>\n</Query>";
    EXPECT_EQ(fixed(query->to_string()),
              "MESSAGE sip:34020000001320000001@3402000000 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=BRANCH\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:34020000002000000001@3402000000>;tag=TAG\r\n"
              "To: <sip:34020000001320000001@3402000000>\r\n"
              "Call-ID: CALLID\r\n"
              "Content-Type: Application/MANSCDP+xml\r\n"
              "CSeq: 1 MESSAGE\r\n"
              "Content-Length: 144\r\n"
              "Server: Orvane\r\n\r\n" +
                  query_body);
    // Content-Length counts the body as it is sent. Renaming the number takes seven bytes off, so
    // the compared body has 137 bytes while the header above says 144.
    EXPECT_EQ(fixed(query->body).size(), 144u - 7u);  // "SN" stands for 9 digits

    auto invite = down::make_invite("10.0.0.1", 5060, "10.0.0.2", 6970, channel, "34020000001310000002", "3402000000",
                                    "34020000002000000001", "3402000000", "192.0.2.1:5060");
    ASSERT_TRUE(invite);
    const auto call_id = *invite->header("Call-ID");
    // Building the INVITE also records the invitation under its Call-ID, which is how the SSRC
    // chosen for it can be read back here.
    const auto info = down::invitation(call_id);
    ASSERT_TRUE(info);
    // For these ids the first six digits are fixed and the last four change from call to call. The
    // same value has to appear in the Subject header and in the y= line, hence the expected texts
    // are built from it.
    EXPECT_TRUE(std::regex_match(info->ssrc, std::regex("020000[0-9]{4}")));
    const std::string sdp = "v=0\r\no=34020000001310000002 0 0 IN IP4 10.0.0.2\r\ns=Play\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
                            "m=video 6970 RTP/AVP 96 97 98\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n"
                            "a=rtpmap:97 MPEG4/90000\r\na=rtpmap:98 H264/90000\r\ny=" + info->ssrc + "\r\n";
    // The request goes to the channel, not to the device whose id is passed before it.
    EXPECT_EQ(fixed(invite->to_string()),
              "INVITE sip:34020000001310000002@3402000000 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=BRANCH\r\n"
              "From: <sip:34020000002000000001@3402000000>;tag=TAG\r\n"
              "To: <sip:34020000001310000002@3402000000>\r\n"
              "Call-ID: CALLID\r\n"
              "CSeq: 1 INVITE\r\n"
              "Max-Forwards: 70\r\n"
              "Content-Type: Application/SDP\r\n"
              "Subject: 34020000001310000002:" + info->ssrc + ",34020000002000000001:0\r\n"
              "Content-Length: " + std::to_string(sdp.size()) + "\r\n"
              "Server: Orvane\r\n\r\n" + sdp);
    // The record lasts until it is forgotten, so the test removes its own and then checks that the
    // call no longer counts as invited.
    EXPECT_TRUE(down::forget(call_id));
    EXPECT_FALSE(down::invited(call_id));

    // With no tag from the device, To is written without one. The bare IPv6 host gets its brackets
    // in Via, and CSeq is 2 because the INVITE of the call was 1.
    auto bye = down::make_bye("c1", "f1", "", "::1", 5060, channel, "3402000000", "34020000002000000001", "3402000000");
    ASSERT_TRUE(bye);
    EXPECT_EQ(fixed(bye->to_string()),
              "BYE sip:34020000001320000001@3402000000 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP [::1]:5060;rport;branch=BRANCH\r\n"
              "From: <sip:34020000002000000001@3402000000>;tag=f1\r\n"
              "To: <sip:34020000001320000001@3402000000>\r\n"
              "Call-ID: c1\r\n"
              "CSeq: 2 BYE\r\n"
              "Contact: <sip:34020000002000000001@3402000000>\r\n"
              "Max-Forwards: 70\r\n"
              "Server: Orvane\r\n"
              "Content-Length: 0\r\n\r\n");
    // Once the device has answered, its tag goes into To.
    auto answered = down::make_bye("c1", "f1", "dev9", "::1", 5060, channel, "3402000000", "34020000002000000001",
                                   "3402000000");
    ASSERT_TRUE(answered);
    EXPECT_NE(answered->to_string().find("To: <sip:34020000001320000001@3402000000>;tag=dev9\r\n"), std::string::npos);

    // Hosts that are no address, and ids that are no GB28181 ids, build nothing.
    EXPECT_FALSE(down::make_catalog_query("gateway.local", 5060, channel, "3402000000", "s", "d"));
    EXPECT_FALSE(down::make_catalog_query("10.0.0.1", 5060, "../../x", "3402000000", "s", "d"));
    // The 13 digits that are enough to tell a device type are not enough for an id in a message.
    EXPECT_FALSE(down::make_invite("10.0.0.1", 5060, "m", 1, channel, "3402000000132", "d", "s", "d"));
}

TEST(Gb28181Sip, PtzCommandsAndTheirStop) {
    // The words are matched with their case, so "left" is as unknown as "JUMP". Both give an empty
    // command, and the message is still built around it.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"UP", "A50F01080081003E"},   {"DOWN", "A50F01040081003A"},   {"LEFT", "A50F010281000038"},
        {"RIGHT", "A50F010181000037"}, {"ZOOMIN", "A50F0110000010D5"}, {"ZOOMOUT", "A50F0120000010E5"},
        {"STOP", "A50F0100000000B5"},  {"left", ""},                    {"JUMP", ""}};
    const std::string channel = "34020000001320000001";
    for (const auto& [word, cmd] : table) {
        SCOPED_TRACE(word);
        EXPECT_EQ(down::ptz_cmd(word), cmd);
        // Every byte is the sum of the ones before it, the last one their checksum.
        if (!cmd.empty()) {
            unsigned sum = 0;
            // For UP the first seven bytes are A5 0F 01 08 00 81 00, which add up to 318; 318
            // modulo 256 is 62, or 3E, the eighth byte.
            for (int i = 0; i < 7; ++i) sum += std::stoul(cmd.substr(i * 2, 2), nullptr, 16);
            EXPECT_EQ(sum % 256, std::stoul(cmd.substr(14, 2), nullptr, 16));
        }
        auto m = down::make_ptz_message("10.0.0.1", 5060, channel, "3402000000", "34020000002000000001", "3402000000",
                                        channel, word);
        ASSERT_TRUE(m);
        const auto body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Control>\n<CmdType>DeviceControl</CmdType>\n"
                          "<SN>SN</SN>\n<DeviceID>34020000001320000001</DeviceID>\n<PTZCmd>" + cmd +
                          "</PTZCmd>\n<Info>\n<ControlPriority>5</ControlPriority>\n</Info>\n</Control>";
        // The length is taken from the real body, whose SN still has its nine digits, and not from
        // the renamed text.
        EXPECT_EQ(fixed(m->to_string()),
                  "MESSAGE sip:34020000001320000001@3402000000 SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=BRANCH\r\n"
                  "Max-Forwards: 70\r\n"
                  "From: <sip:34020000002000000001@3402000000>;tag=TAG\r\n"
                  "To: <sip:34020000001320000001@3402000000>\r\n"
                  "Call-ID: CALLID\r\n"
                  "Content-Type: Application/MANSCDP+xml\r\n"
                  "CSeq: 1 MESSAGE\r\n"
                  "Content-Length: " + std::to_string(m->body.size()) + "\r\n"
                  "Server: Orvane\r\n\r\n" + body);
        // Every command but STOP leaves its Call-ID pending, the unknown words included.
        EXPECT_EQ(down::ptz_pending(*m->header("Call-ID")), word != "STOP");
    }
}

// A REGISTER carrying the digest a device computes from the challenge.
SipMessage with_digest(std::string nonce, std::string nc, std::string password, std::string username = "34020000001320000001",
                       std::string realm = "3402000000") {
    common::DeviceRegistInfo unused;
    // The response stays empty until the next line computes it from the other fields, so those
    // must all be set first.
    common::DigestCredentials c{username, realm, nonce, "sip:34020000002000000001@3402000000", "", "MD5", "auth", "0a4f113b", nc};
    c.response = common::digest_response(c, password, "REGISTER");
    auto req = parsed(kRegister);
    // The username goes only into this header; From keeps the id from kRegister. A caller that
    // passes another username gets a request whose two ids disagree unless it rewrites From as
    // well.
    req.add("Authorization", fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", response="{}", algorithm=MD5, qop=auth, cnonce="{}", nc={})",
                                         c.username, c.realm, c.nonce, c.uri, c.response, c.cnonce, c.nc));
    return req;
}

// The settings the REGISTERs above are made for.
down::Gateway register_settings() {
    down::Gateway g;
    // This is the user part of the REGISTER's request line; a request addressed to another id is
    // answered 404. The domain below is the realm that with_digest uses by default.
    g.server_id = "34020000002000000001";
    g.domain_id = "3402000000";
    g.password = "12345678";
    return g;
}

TEST(Gb28181Sip, ChallengesEveryDeviceAndChecksWhatItIssued) {
    const auto g = register_settings();
    down::NonceBook book(std::chrono::minutes(5));
    // Milliseconds, as the expiry case below shows by adding 5 * 60 * 1000.
    const std::uint64_t t0 = 1'700'000'000'000;
    const auto status = [&](const SipMessage& req, std::uint64_t now) {
        auto out = down::make_register_response(req, g, book, now);
        EXPECT_TRUE(out) << out.error();
        return out ? out->status : 0;
    };
    // All the cases share this nonce, so they depend on their order: each finds the counts that
    // the ones before it have used.
    const auto nonce = book.issue(t0);
    // Sends the request once more to look at the challenge. That is fine for a refused one, which
    // is refused again, but a 200 has no such header to read, so it is called for a 401 alone.
    const auto stale_of = [&](const SipMessage& req, std::uint64_t now) {
        auto out = down::make_register_response(req, g, book, now);
        return out->header("WWW-Authenticate")->find("stale=TRUE") != std::string::npos;
    };

    // Same domain, no Authorization: challenged all the same.
    EXPECT_EQ(status(parsed(kRegister), t0), 401);
    struct Case {
        const char* name;
        SipMessage req;
        std::uint64_t now;
        int status;
        bool stale = false;
    };
    // Count 1 is accepted once and refused when it comes again, and count 2 is then accepted.
    // "other user" has a correct digest for its own username, but From names a different device.
    // "expired" has the right password and an unused count and comes one millisecond after the
    // five minutes. It alone is marked stale, which tells the device to try again with the new
    // nonce.
    const std::vector<Case> cases = {
        {"good", with_digest(nonce, "00000001", "12345678"), t0 + 1000, 200},
        {"replayed", with_digest(nonce, "00000001", "12345678"), t0 + 2000, 401},
        {"next count", with_digest(nonce, "00000002", "12345678"), t0 + 3000, 200},
        {"wrong password", with_digest(nonce, "00000003", "nope"), t0 + 4000, 401},
        {"other user", with_digest(nonce, "00000004", "12345678", "34020000001320000009"), t0 + 4000, 401},
        {"other realm", with_digest(nonce, "00000004", "12345678", "34020000001320000001", "x"), t0 + 4000, 401},
        {"not our nonce", with_digest(std::string(64, 'a'), "00000001", "12345678"), t0 + 4000, 401},
        {"expired", with_digest(nonce, "00000009", "12345678"), t0 + 5 * 60 * 1000 + 1, 401, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status(c.req, c.now), c.status);
        if (c.status == 401) {
            EXPECT_EQ(stale_of(c.req, c.now), c.stale);
        }
    }

    // Addressed elsewhere: 404; a device id that is not 20 digits: 403.
    auto elsewhere = parsed(kRegister);
    // Neither this request nor the next one has an Authorization header, and yet they get 404 and
    // 403 instead of a challenge: both checks come before the digest.
    elsewhere.uri = "sip:34020000002000000009@3402000000";
    EXPECT_EQ(status(elsewhere, t0), 404);
    auto odd = parsed(kRegister);
    for (auto& h : odd.headers)
        if (h.name == "From") h.value = "<sip:../x@3402000000>;tag=1";
    EXPECT_EQ(status(odd, t0), 403);
}

TEST(Gb28181Sip, RefusesANewDevicePastTheBoundOfDevices) {
    zeri::test::ts::LogCapture log;
    const auto g = register_settings();
    down::NonceBook book(std::chrono::minutes(5));
    const std::uint64_t t0 = 1'700'000'000'000;
    const auto nonce = book.issue(t0);
    const std::string A = "34020000001320000001", B = "34020000001320000002", C = "34020000001320000003";
    // A REGISTER of `device` with the digest of `nonce` and its next count.
    unsigned nc = 0;
    // The count goes up with every call because a nonce takes each count once. It is printed in
    // decimal where the digest format means hexadecimal; the step from 00000009 to 00000010 then
    // reads as 9 to 16, which still rises.
    const auto register_of = [&](const std::string& device, const std::string& expires, const std::string& with_nonce) {
        auto req = with_digest(with_nonce, fmt::format("{:08}", ++nc), "12345678", device);
        for (auto& h : req.headers) {
            // From has to name the same device as the digest's username, or the request would be
            // challenged again.
            if (h.name == "From") h.value = fmt::format("<sip:{}@3402000000>;tag=1", device);
            if (h.name == "Expires") h.value = expires;
        }
        return req;
    };
    // Room for two devices, which A and B fill before the first case.
    common::DeviceList devices(2);
    common::ChannelList channels(common::kMaxChannels, devices);
    devices.register_device({.device_id = A});
    devices.register_device({.device_id = B});
    // The answer is the registry's decision, made and kept in one step: a device answered 200 is
    // registered, one answered 403 is not.
    struct Case {
        const char* name;
        std::string device;
        std::string expires;
        int status;
        bool registered;
        std::function<void()> before = {};
    };
    // The cases build on each other. With A and B in place A may renew but C is refused, and C's
    // goodbye (Expires 0) is answered without adding it. Once B is erased C gets in, and once A
    // says goodbye B does.
    const Case cases[] = {
        {"a known device registers again", A, "3600", 200, true},
        {"a new one is one too many", C, "3600", 403, false},
        {"its goodbye adds nothing and is answered", C, "0", 200, false},
        {"a removal makes room", C, "3600", 200, true, [&] { devices.erase(B); }},
        {"a goodbye makes room", B, "3600", 200, true,
         [&] { EXPECT_TRUE(down::answer_register(register_of(A, "0", nonce), "127.0.0.1:5061", g, book, t0 + nc, devices,
                                                 channels)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The step that makes room runs before the case's own REGISTER is built, since it may
        // itself use up a count of the nonce.
        if (c.before) c.before();
        auto req = register_of(c.device, c.expires, nonce);
        // `nc` doubles as a number of milliseconds, so the time moves on with each request and
        // stays well within the nonce's five minutes.
        auto out = down::answer_register(req, "127.0.0.1:5061", g, book, t0 + nc, devices, channels);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->answer.status, c.status);
        EXPECT_EQ(devices.contains(c.device), c.registered);
        // The catalog query follows a 200 alone, to the address the REGISTER came from.
        EXPECT_EQ(out->device.has_value(), c.status == 200);
        if (c.registered) {
            // 5061 is the port of the address passed in; the Via and Contact of the request both
            // say 5060.
            EXPECT_EQ(devices.find(c.device)->external_port, 5061);
        }
    }
    EXPECT_NE(log.text("gb28181-down-signal.log")
                  .find("refuse the regist request of device 34020000001320000003, the gateway holds as many devices as it may"),
              std::string::npos);
    // Made-up ids past the bound, as fast as they come: the refusal is logged once, then counted.
    for (int i = 0; i < 40; ++i) {
        // The prefix has 15 digits and the number is padded to five, which gives valid ids of 20
        // digits from ...00100 to ...00139, none of them A, B or C.
        const std::string id = fmt::format("340200000013200{:05}", 100 + i);
        auto req = register_of(id, "3600", nonce);
        auto out = down::answer_register(req, "127.0.0.1:5061", g, book, t0 + nc, devices, channels);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->answer.status, 403);
    }
    const auto signal = log.text("gb28181-down-signal.log");
    std::size_t lines = 0;
    for (auto at = signal.find("refuse the regist request of device"); at != std::string::npos;
         at = signal.find("refuse the regist request of device", at + 1))
        ++lines;
    // The log still holds the refusal of C from the cases above, so that is the one line, and the
    // 40 refusals of this loop added none.
    EXPECT_EQ(lines, 1u) << signal;

    // The list itself: a registration or a file past the bound adds nothing.
    common::DeviceList list(2);
    // The result is the number left out. A and B fill the list, C is the one refused, and the
    // second A is an update, which is taken although the list is full.
    EXPECT_EQ(list.put_all({{.device_id = A}, {.device_id = B}, {.device_id = C}, {.device_id = A, .vendor = "v"}}), 1u);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.find(A)->vendor, "v");
    EXPECT_EQ(list.register_device({.device_id = C}), common::DeviceList::Registered::refused);
    EXPECT_EQ(list.register_device({.device_id = B}), common::DeviceList::Registered::updated);
    EXPECT_FALSE(list.contains(C));
}

TEST(Gb28181Sip, ComputesDigestsByAlgorithm) {
    // RFC 2617's own example, and the same with the other hashes.
    common::DigestCredentials c{"Mufasa", "testrealm@host.com", "dcbdc0a96b4eb3b8587296442b31dbc51e", "/dir/index.html",
                                "", "", "auth", "0a4f113b", "00000001"};
    // An empty algorithm means MD5.
    EXPECT_EQ(common::digest_response(c, "Circle Of Life", "GET"), "6629fae49393a05397450978507c4ef1");
    c.algorithm = "SHA-256";
    // The hash is written in hexadecimal, two characters a byte: 32 bytes give 64 characters here,
    // and the 64 bytes of SHA-512 give 128 below.
    EXPECT_EQ(common::digest_response(c, "Circle Of Life", "GET").size(), 64u);
    c.algorithm = "SHA512-sess";
    EXPECT_EQ(common::digest_response(c, "Circle Of Life", "GET").size(), 128u);
    // In turn an algorithm that is not supported, a count of one digit where the format wants
    // eight, and credentials without a response.
    for (const char* bad : {R"(Digest username="a", realm="r", nonce="n", uri="u", response="x", algorithm=RC4)",
                            R"(Digest username="a", realm="r", nonce="n", uri="u", response="x", qop=auth, nc=1, cnonce="c")",
                            R"(Digest username="a", realm="r", nonce="n", uri="u")"})
        EXPECT_FALSE(common::read_digest_credentials(bad)) << bad;
}

}  // namespace sip_test
