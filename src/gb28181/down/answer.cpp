/*
 * Builds SIP responses out of the request they answer. The pieces stack up: a bare status line,
 * then the headers that tie the answer to its request, then the closing headers of an answer
 * without a body. The first header that is missing or unreadable ends the work with an error text,
 * and the half-built message is dropped.
 */
#include "gb28181/down/answer.h"

#include <algorithm>

#include "gb28181/common/ids.h"

namespace zeri::gb28181::down {

using common::SipMessage;

SipMessage response(int status, std::string reason) {
    SipMessage m;
    m.is_request = false;
    m.status = status;
    m.reason = std::move(reason);
    return m;
}

std::expected<void, std::string> copy_header(const SipMessage& req, SipMessage& out, std::string_view name,
                                             std::string_view error_name) {
    const auto* v = req.header(name);
    if (!v) return std::unexpected(common::missing_header(error_name));
    out.add(std::string(name), *v);
    return {};
}

std::expected<std::string, std::string> answer_to(const SipMessage& req) {
    const auto* to = req.header("To");
    if (!to) return std::unexpected(common::missing_header("To"));
    auto na = common::parse_name_addr(*to);
    if (!na) return std::unexpected("can not read the To header : " + na.error());
    // Setting bit 0x20 folds ASCII case ('T' 0x54 becomes 't' 0x74), so "Tag" and "TAG" go too.
    // The length test comes first to keep the three indexes in range.
    std::erase_if(na->params, [](const common::SipParam& p) {
        return p.name.size() == 3 && (p.name[0] | 0x20) == 't' && (p.name[1] | 0x20) == 'a' && (p.name[2] | 0x20) == 'g';
    });
    // The tag is made anew on each call, so two answers built for one request carry different
    // tags.
    na->params.push_back({"tag", common::make_tag()});
    return na->to_string();
}

std::expected<SipMessage, std::string> answer_head(const SipMessage& req, int status, std::string reason) {
    auto out = response(status, std::move(reason));
    if (auto r = copy_header(req, out, "Via", "Via"); !r) return std::unexpected(r.error());
    if (auto r = copy_header(req, out, "From", "From"); !r) return std::unexpected(r.error());
    auto to = answer_to(req);
    if (!to) return std::unexpected(to.error());
    out.add("To", std::move(*to));
    if (auto r = copy_header(req, out, "Call-ID", "CallID"); !r) return std::unexpected(r.error());
    if (auto r = copy_header(req, out, "CSeq", "CSeq"); !r) return std::unexpected(r.error());
    return out;
}

std::expected<SipMessage, std::string> make_plain_answer(const SipMessage& req, int status, std::string reason) {
    auto out = answer_head(req, status, std::move(reason));
    if (!out) return out;
    // Matches the body, which response() leaves unset; an answer given a body needs its own
    // length.
    out->add("Content-Length", "0");
    out->add("Server", std::string(kServerName));
    return out;
}

}  // namespace zeri::gb28181::down
