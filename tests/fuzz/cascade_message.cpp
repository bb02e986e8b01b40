// One datagram from a superior platform: a catalog query, an invitation or a challenge. Every
// answer the cascade would give reads back as a message, and a catalog query's SN is digits.
#include "fuzz.h"
#include "gb28181/common/sip.h"
#include "gb28181/up/messages.h"

using namespace zeri::gb28181;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = zeri::fuzz::as_text(data, size);
    if (auto q = up::read_catalog_query(in))
        FUZZ_CHECK(!q->sn.empty() && q->sn.find_first_not_of("0123456789") == std::string::npos, q->sn);
    auto m = common::parse_sip(in);
    if (!m) return 0;

    up::Cascade c;
    c.server_id = "34020000002000000001";
    c.domain_id = "3402000000";
    c.local_host = "127.0.0.1";
    c.local_port = 5061;
    c.super_id = "34020000002000000002";
    c.super_domain = "3402000000";
    c.password = "secret";
    const auto reads_back = [](const common::SipMessage& out) {
        const auto text = out.to_string();
        FUZZ_CHECK(common::parse_sip(text), zeri::fuzz::escaped(text));
    };
    if (auto a = up::make_message_answer(*m, c.server_id)) reads_back(a->response);
    if (auto t = up::make_try_response(*m)) reads_back(*t);
    if (auto ok = up::make_ok_response(*m, "<sip:x@y>;tag=1", up::make_sdp("u", "127.0.0.1", ""), c)) reads_back(*ok);
    if (auto r = up::make_auth_register(*m, c, "z9hG4bK0000000000", "cn")) reads_back(*r);
    return 0;
}
