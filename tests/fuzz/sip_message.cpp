// One SIP datagram from a device or a superior platform. What reads as a message writes back to
// the same message, its typed headers read without a fault, and the answer the gateway would
// give it is itself a message that reads back.
#include "fuzz.h"
#include "gb28181/common/digest.h"
#include "gb28181/common/sip.h"
#include "gb28181/down/answer.h"

using namespace zeri::gb28181;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = zeri::fuzz::as_text(data, size);
    auto m = common::parse_sip(in);
    if (!m) return 0;

    const auto text = m->to_string();
    auto again = common::parse_sip(text);
    FUZZ_CHECK(again, zeri::fuzz::escaped(text));
    FUZZ_CHECK(again->to_string() == text, zeri::fuzz::escaped(text));
    FUZZ_CHECK(again->body == m->body && again->headers.size() == m->headers.size());

    if (m->is_request) (void)common::parse_sip_uri(m->uri);
    for (const auto& h : m->headers) {
        (void)common::parse_via(h.value);
        (void)common::parse_cseq(h.value);
        (void)common::read_digest_credentials(h.value);
        if (auto na = common::parse_name_addr(h.value)) {
            auto back = common::parse_name_addr(na->to_string());
            FUZZ_CHECK(back && back->uri == na->uri && back->params.size() == na->params.size(), na->to_string());
        }
    }
    if (m->is_request)
        if (auto answer = zeri::gb28181::down::make_plain_answer(*m, 200, "OK")) {
            const auto out = answer->to_string();
            auto read = common::parse_sip(out);
            FUZZ_CHECK(read && !read->is_request && read->status == 200, zeri::fuzz::escaped(out));
        }
    return 0;
}
