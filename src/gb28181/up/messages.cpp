/*
 * Builds and reads the SIP messages exchanged with the superior as plain values; nothing here
 * sends or waits. A Cascade supplies addresses and identities, a Fresh the branch, tag, Call-ID
 * and SN of one new request. new_request gives REGISTER and keep-alive their common head, and
 * make_auth_register turns the challenge to a REGISTER into the next one. For a catalog query,
 * make_message_answer gives the answer and the SN, catalog_bodies splits the list, and
 * make_catalog_message wraps one body. Apart from that last one, the message builders return an
 * error when a header or address they need is missing or does not read.
 */
#include "gb28181/up/messages.h"

#include <algorithm>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "gb28181/common/digest.h"
#include "gb28181/common/ids.h"
#include "gb28181/down/answer.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zeri::gb28181::up {

using common::SipMessage;

namespace {

// The empty string is refused explicitly, because all_of is true for an empty range.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

SipMessage request(const Cascade& c, std::string method) {
    SipMessage m;
    m.method = std::move(method);
    m.uri = c.request_uri();
    return m;
}

// Carries no tag: the answering side gives the To its tag, so a request outside a dialog goes out
// without one.
std::string to_of(const Cascade& c) { return "<" + c.request_uri() + ">"; }
std::string from_of(const Cascade& c, std::string_view tag) {
    return fmt::format("<sip:{}@{}>;tag={}", c.server_id, c.domain_id, tag);
}
std::expected<std::string, std::string> contact_of(const Cascade& c) {
    auto host = common::ip_literal_host(c.local_host);
    if (!host) return std::unexpected(fmt::format("the sip host {} is not an ip address", c.local_host));
    return fmt::format("<sip:{}@{}:{}>", c.server_id, *host, c.local_port);
}

// The answer's head with `to` (a To value already tagged) in place of a fresh one.
std::expected<SipMessage, std::string> head_with_to(const SipMessage& req, int status, std::string reason,
                                                    std::optional<std::string_view> to) {
    if (!to) return down::answer_head(req, status, std::move(reason));
    auto out = down::response(status, std::move(reason));
    for (auto [name, err] : {std::pair{"Via", "Via"}, {"From", "From"}}) {
        if (auto r = down::copy_header(req, out, name, err); !r) return std::unexpected(r.error());
    }
    // The request's own To is not copied, yet a request without one is still refused.
    if (!req.header("To")) return std::unexpected(common::missing_header("To"));
    out.add("To", std::string(*to));
    if (auto r = down::copy_header(req, out, "Call-ID", "CallID"); !r) return std::unexpected(r.error());
    if (auto r = down::copy_header(req, out, "CSeq", "CSeq"); !r) return std::unexpected(r.error());
    return out;
}

// The three placeholders take, in order, the item's identifier, the CivilCode and the ParentID.
// catalog_body passes the template to fmt as a runtime string, so the compiler does not check the
// count: a placeholder without an argument throws while the body is built.
constexpr std::string_view kItemTemplate =
    "<Item>\n<DeviceID>{}</DeviceID>\n<Name></Name>\n<Manufacturer></Manufacturer>\n<Model></Model>\n"
    "<CivilCode>{}</CivilCode>\n<Address></Address>\n<Parental>0</Parental>\n<ParentID>{}</ParentID>\n"
    "<SafetyWay>0</SafetyWay>\n<RegisterWay>1</RegisterWay>\n<Secrecy>0</Secrecy>\n<Status>ON</Status>\n</Item>\n";

}  // namespace

std::string Cascade::local_text() const { return fmt::format("{}:{}", local_host, local_port); }
std::string Cascade::super_text() const { return fmt::format("{}:{}", super_host, super_port); }
// Names the superior by identity and domain, not by the host and port that super_text gives. The
// same text serves as request URI, inside To and as the digest uri, so make_auth_register signs
// the very URI it sends.
std::string Cascade::request_uri() const { return fmt::format("sip:{}@{}", super_id, super_domain); }

Cascade cascade_of(const config::GB28181Config& conf) {
    Cascade c;
    c.server_id = conf.local.server_id;
    c.domain_id = conf.local.domain_id;
    c.stream_timeout_ms = config::media_timeout_ms(conf.local);
    // Without a cascade section the addresses, the password and the intervals keep Cascade's
    // defaults; only the values from the local section are set.
    if (!conf.cascade) return c;
    const auto& k = *conf.cascade;
    c.local_host = k.local.sip.host;
    c.local_port = k.local.sip.port;
    c.super_host = k.superior.sip.host;
    c.super_port = k.superior.sip.port;
    c.super_id = k.superior.server_id;
    c.super_domain = k.superior.domain_id;
    c.password = k.superior.unified_password;
    c.expires = k.device_expir_time;
    c.keep_alive_interval = k.keep_alive_interval;
    c.regist_retry_interval = k.regist_retry_interval;
    c.is_debug = k.is_debug;
    return c;
}

std::optional<Cascade> cascade_settings() {
    const auto* conf = config::GB28181_CONF.get();
    if (!conf || !conf->cascade) return std::nullopt;
    return cascade_of(*conf);
}

// The values are filled in by position, so their order has to match Fresh's fields, as in the
// probe of catalog_bodies.
Fresh Fresh::make() { return {common::make_branch(), common::make_tag(), common::make_call_id(), common::make_sn()}; }

// A new request's first seven headers: Via, From, To, Call-ID, "1 <method>", Contact, Max-Forwards.
static std::expected<SipMessage, std::string> new_request(const Cascade& c, const Fresh& f, std::string method) {
    auto via = common::make_via(c.local_host, c.local_port, f.branch);
    if (!via) return std::unexpected(via.error());
    auto contact = contact_of(c);
    if (!contact) return std::unexpected(contact.error());
    // method is copied, not moved, since the CSeq below still needs it.
    auto m = request(c, method);
    m.add("Via", std::move(*via));
    m.add("From", from_of(c, f.tag));
    m.add("To", to_of(c));
    m.add("Call-ID", f.call_id);
    m.add("CSeq", "1 " + method);
    m.add("Contact", std::move(*contact));
    m.add("Max-Forwards", "70");
    return m;
}

std::expected<SipMessage, std::string> make_register(const Cascade& c, const Fresh& f) {
    auto m = new_request(c, f, "REGISTER");
    if (!m) return m;
    m->add("User-Agent", std::string(kProduct));
    m->add("Expires", std::to_string(c.expires));
    m->add("Content-Length", "0");
    return m;
}

// Answers a challenge with a REGISTER that keeps the From, tag included, and the Call-ID, but
// takes the next CSeq and a new branch: a challenge to "1 REGISTER" is answered with "2 REGISTER".
// The challenge is read and checked before the message is begun, so an unusable one gives an error
// and nothing else.
std::expected<SipMessage, std::string> make_auth_register(const SipMessage& challenge, const Cascade& c,
                                                          std::string_view branch, std::string_view cnonce) {
    const auto* from = challenge.header("From");
    if (!from) return std::unexpected(common::missing_header("From"));
    const auto* call_id = challenge.header("Call-ID");
    if (!call_id) return std::unexpected(common::missing_header("CallID"));
    const auto* cseq_text = challenge.header("CSeq");
    if (!cseq_text) return std::unexpected(common::missing_header("CSeq"));
    auto cseq = common::parse_cseq(*cseq_text);
    if (!cseq) return std::unexpected(cseq.error());
    // At 4294967295 the increment below would wrap to 0, while CSeq has to rise within a Call-ID.
    if (cseq->number == UINT32_MAX) return std::unexpected(std::string("the cseq number can not be raised"));
    const auto* www = challenge.header("WWW-Authenticate");
    if (!www) return std::unexpected(common::missing_header("WWW-Authenticate"));

    std::string_view w = *www;
    // The size is tested first so that the six letters and the separator after them can be read.
    // Setting bit 0x20 folds the case: 'D' (0x44) becomes 'd' (0x64). The separator test turns
    // away a longer scheme name that merely starts with "digest".
    if (w.size() < 7 || !std::equal(w.begin(), w.begin() + 6, "digest", [](char a, char b) { return (a | 0x20) == b; }) ||
        (w[6] != ' ' && w[6] != '\t'))
        return std::unexpected(std::string("the challenge is not a digest"));
    auto params = common::parse_digest_params(w);
    if (!params) return std::unexpected(params.error());
    // Gives a pointer into params, or null when the name is absent, so params has to outlive the
    // uses of realm, nonce, opaque and algorithm. Of a repeated name the first counts.
    auto find = [&](std::string_view name) -> const std::string* {
        for (const auto& [k, v] : *params)
            if (k == name) return &v;
        return nullptr;
    };
    const auto* realm = find("realm");
    const auto* nonce = find("nonce");
    if (!realm || !nonce) return std::unexpected(std::string("the challenge has no realm or nonce"));
    const auto* opaque = find("opaque");
    const auto* algorithm = find("algorithm");
    std::string qop;
    if (const auto* q = find("qop")) {
        // A list of offers: auth is taken when offered, else auth-int.
        std::string lower(*q);
        // Commas, hyphens and spaces already have bit 0x20 set, so the list's separators survive
        // the lowering.
        std::ranges::transform(lower, lower.begin(), [](char ch) { return static_cast<char>(ch | 0x20); });
        bool auth = false, auth_int = false;
        // For "auth-int, auth" the pieces are "auth-int" and, once trimmed, "auth"; both flags are
        // set and auth wins. Whole pieces are compared, since a plain search for "auth" would also
        // hit "auth-int". After the last piece `at` is size + 1, which ends the loop. An empty qop
        // yields one empty piece and is refused as unknown.
        for (std::size_t at = 0; at <= lower.size();) {
            auto comma = lower.find(',', at);
            if (comma == std::string::npos) comma = lower.size();
            std::string_view one(lower.data() + at, comma - at);
            while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
            while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
            auth |= one == "auth";
            auth_int |= one == "auth-int";
            at = comma + 1;
        }
        if (!auth && !auth_int) return std::unexpected(std::string("the challenge offers an unknown qop"));
        qop = auth ? "auth" : "auth-int";
    }
    if (algorithm) {
        // Only algorithms the digest helper knows are answered: it reads them back as it would a device's.
        auto text = fmt::format(R"(Digest username="u", realm="r", nonce="n", uri="u", response="r", algorithm={})",
                                *algorithm);
        if (!common::read_digest_credentials(text)) return std::unexpected("unsupported digest algorithm " + *algorithm);
    }

    const auto number = cseq->number + 1;
    const auto nc = fmt::format("{:08}", cseq->number < 256 ? cseq->number : 1u);
    const auto uri = c.request_uri();
    // These fields must agree with the header text below, because the registrar recomputes the
    // response from what it reads there. Without a qop, cnonce and nc stay empty here and are left
    // out there.
    common::DigestCredentials cred{.username = c.super_id,
                                   .realm = *realm,
                                   .nonce = *nonce,
                                   .uri = uri,
                                   .response = {},
                                   .algorithm = algorithm ? *algorithm : std::string(),
                                   .qop = qop,
                                   .cnonce = qop.empty() ? std::string() : std::string(cnonce),
                                   .nc = qop.empty() ? std::string() : nc};
    const auto response = common::digest_response(cred, c.password, "REGISTER");

    std::string auth = fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", response="{}")",
                                   c.super_id, *realm, *nonce, uri, response);
    // algorithm and opaque go back as the challenge gave them, and are left out when it had none.
    if (algorithm) auth += ", algorithm=" + *algorithm;
    if (opaque) auth += fmt::format(R"(, opaque="{}")", *opaque);
    if (!qop.empty()) auth += fmt::format(R"(, qop="{}", nc={}, cnonce="{}")", qop, nc, cnonce);

    auto via = common::make_via(c.local_host, c.local_port, branch);
    if (!via) return std::unexpected(via.error());
    // Our own binding, as in the first REGISTER: a registrar's 401 seldom has a Contact, and one
    // it has names the registrar, not us.
    auto contact = contact_of(c);
    if (!contact) return std::unexpected(contact.error());
    auto m = request(c, "REGISTER");
    m.add("Via", std::move(*via));
    m.add("From", *from);
    m.add("To", to_of(c));
    m.add("Call-ID", *call_id);
    m.add("CSeq", fmt::format("{} REGISTER", number));
    m.add("Contact", std::move(*contact));
    m.add("Authorization", std::move(auth));
    m.add("Max-Forwards", "70");
    m.add("User-Agent", std::string(kProduct));
    m.add("Expires", std::to_string(c.expires));
    m.add("Content-Length", "0");
    return m;
}

std::string keep_alive_body(std::string_view sn, std::string_view server_id) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>{}</SN>\n"
        "<DeviceID>{}</DeviceID>\n<Status>OK</Status>\n<Info>\n</Info>\n</Notify>",
        sn, util::escape_markup(server_id));
}

std::expected<SipMessage, std::string> make_keep_alive(const Cascade& c, const Fresh& f) {
    auto m = new_request(c, f, "MESSAGE");
    if (!m) return m;
    // The body is set before its size is taken for Content-Length.
    m->body = keep_alive_body(f.sn, c.server_id);
    m->add("Content-Length", std::to_string(m->body.size()));
    m->add("User-Agent", std::string(kProduct));
    return m;
}

// Moves a channel number into the given domain by putting domain_id in place of its first ten
// characters: 34020000001320000001 in domain 4401020049 becomes 44010200491320000001. A number
// already in a ten-character domain is returned as it is, whatever its length. Otherwise channel
// and server numbers shorter than 20 characters give nothing, which also keeps the substr calls
// below in range.
std::optional<std::string> make_device_id(std::string_view channel_id, std::string_view server_id,
                                          std::string_view domain_id, std::string_view six) {
    if (domain_id.size() == 10 && channel_id.substr(0, 10) == domain_id) return std::string(channel_id);
    if (channel_id.size() < 20 || server_id.size() < 20) return std::nullopt;
    std::string tail(channel_id.substr(10, 10));
    // A channel whose last ten characters equal the server's would end up with the server's tail
    // in the new domain. It keeps four of them and takes `six` for the rest: 2000000001 with
    // 123456 gives 2000123456.
    if (tail == server_id.substr(10, 10)) tail = tail.substr(0, 4) + std::string(six);
    return std::string(domain_id) + tail;
}

// SumNum counts the whole catalog and Num only this part: five channels sent as three and two give
// SumNum 5 in both bodies, with Num 3 and then 2.
std::string catalog_body(const Cascade& c, std::string_view sn, std::size_t sum, const std::vector<std::string>& items) {
    std::string out = fmt::format(
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Response>\n<CmdType>Catalog</CmdType>\n<SN>{}</SN>\n"
        "<DeviceID>{}</DeviceID>\n<SumNum>{}</SumNum>\n<DeviceList Num=\"{}\">\n",
        sn, util::escape_markup(c.server_id), sum, items.size());
    const auto civil = util::escape_markup(c.domain_id);
    const auto parent = util::escape_markup(c.server_id);
    for (const auto& id : items) out += fmt::format(fmt::runtime(kItemTemplate), util::escape_markup(id), civil, parent);
    out += "</DeviceList>\n</Response>";
    return out;
}

SipMessage make_catalog_message(const Cascade& c, const Fresh& f, std::string body) {
    auto m = request(c, "MESSAGE");
    m.body = std::move(body);
    auto via = common::make_via(c.local_host, c.local_port, f.branch);
    // This function has no error to return, so when make_via fails the Via is written from the
    // local host and port as they stand.
    m.add("Via", via ? std::move(*via) : fmt::format("SIP/2.0/UDP {};rport;branch={}", c.local_text(), f.branch));
    m.add("From", from_of(c, f.tag));
    m.add("To", to_of(c));
    m.add("Call-ID", f.call_id);
    m.add("Max-Forwards", "70");
    m.add("Content-Type", "Application/MANSCDP+xml");
    m.add("CSeq", "1 MESSAGE");
    m.add("Content-Length", std::to_string(m.body.size()));
    m.add("Server", std::string(kProduct));
    return m;
}

// Fills the parts greedily and in order, rendering the body again after each added number so that
// the size compared is the real one. Every body carries the full count as its sum.
std::vector<std::string> catalog_bodies(const Cascade& c, std::string_view sn, const std::vector<std::string>& numbers) {
    // Sized with identifiers as long as the real ones; the header part does not depend on the items.
    const Fresh probe{"z9hG4bK0000000000", std::string(13, '0'), std::string(32, '0'), {}};
    // The probe's empty body already counts one digit, "0"; a body of 1300 bytes needs three more,
    // well within the 8 spare bytes.
    const auto head = make_catalog_message(c, probe, {}).to_string().size() + 8;  // Content-Length digits
    std::vector<std::string> out;
    std::vector<std::string> part;
    std::string body;
    for (const auto& n : numbers) {
        part.push_back(n);
        auto next = catalog_body(c, sn, numbers.size(), part);
        // body still holds the part without n, so it is the one pushed, and n opens the next part.
        // A lone number passes whatever its size; without the part.size() test an oversized first
        // number would push an empty body ahead of its own.
        if (head + next.size() >= kMaxCatalogDatagram && part.size() > 1) {
            part.pop_back();
            out.push_back(std::move(body));
            part = {n};
            next = catalog_body(c, sn, numbers.size(), part);
        }
        body = std::move(next);
    }
    // part is empty here only when numbers is, and then one body with SumNum 0 is still produced,
    // so that an empty catalog can be reported too.
    if (!part.empty() || out.empty()) out.push_back(part.empty() ? catalog_body(c, sn, 0, {}) : std::move(body));
    return out;
}

// Looks only at the direct children of the root element, so a DeviceID nested deeper is not
// counted. An element without text still counts as given: an empty SN then fails the digit test,
// while an empty DeviceID is left for the caller to compare.
std::expected<CatalogQuery, std::string> read_catalog_query(std::string_view body) {
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return std::unexpected(std::string("the body is not xml : ") + parsed.description());
    const auto root = doc.document_element();
    if (!root) return std::unexpected(std::string("the body has no element"));
    std::optional<std::string> sn, device_id;
    bool cmd = false;
    for (auto child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = child.name();
        std::optional<std::string>* slot = name == "SN" ? &sn : name == "DeviceID" ? &device_id : nullptr;
        if (name == "CmdType") {
            if (cmd) return std::unexpected(std::string("CmdType given twice"));
            cmd = true;
        } else if (slot) {
            if (*slot) return std::unexpected(fmt::format("{} given twice", name));
            *slot = child.text().get();
        }
    }
    if (!cmd || !sn || !device_id) return std::unexpected(std::string("the query lacks CmdType, SN or DeviceID"));
    // The SN stays text: leading zeros are kept, and 20 digits, which can exceed 64 bits, need no
    // conversion.
    if (!all_digits(*sn) || sn->size() > 20) return std::unexpected(std::string("the SN is not a number"));
    return CatalogQuery{std::move(*sn), std::move(*device_id)};
}

// Gives 200 and the SN for a catalog query addressed to server_id, and 400 without an SN for a
// body that is anything else. An error, unlike a 400, means that no answer could be built from the
// request.
std::expected<MessageAnswer, std::string> make_message_answer(const SipMessage& req, std::string_view server_id) {
    const auto bad = [&]() -> std::expected<MessageAnswer, std::string> {
        auto r = make_short_answer(req, 400, "Bad Request");
        if (!r) return std::unexpected(r.error());
        return MessageAnswer{std::move(*r), std::nullopt};
    };
    if (!util::is_valid_utf8(req.body)) return bad();
    std::string text = req.body;
    // 19 is the length of the searched text and has to change with it. The replacement does not
    // contain that text, so the loop ends.
    for (std::size_t at; (at = text.find("encoding=\"GB2312\"?>")) != std::string::npos;)
        text.replace(at, 19, "encoding=\"utf-8\"?>");
    // read_catalog_query checks only that a CmdType is present; this search is what ties the query
    // to Catalog. It is literal, so spaces inside the element lead to 400.
    if (text.find("<CmdType>Catalog</CmdType>") == std::string::npos) return bad();
    auto query = read_catalog_query(text);
    if (!query || query->device_id != server_id) return bad();
    auto ok = make_short_answer(req, 200, "OK");
    if (!ok) return std::unexpected(ok.error());
    return MessageAnswer{std::move(*ok), std::move(query->sn)};
}

std::expected<SipMessage, std::string> make_short_answer(const SipMessage& req, int status, std::string reason,
                                                         std::optional<std::string_view> to) {
    auto out = head_with_to(req, status, std::move(reason), to);
    if (!out) return out;
    out->add("Content-Length", "0");
    out->add("User-Agent", std::string(kProduct));
    return out;
}

// To is copied as it came, with no tag added, since a 100 does not set up a dialog.
std::expected<SipMessage, std::string> make_try_response(const SipMessage& invite) {
    auto out = down::response(100, "Trying");
    for (auto [name, err] : {std::pair{"Via", "Via"}, {"From", "From"}, {"To", "To"}, {"Call-ID", "CallID"}, {"CSeq", "CSeq"}}) {
        if (auto r = down::copy_header(invite, out, name, err); !r) return std::unexpected(r.error());
    }
    out.add("User-Agent", std::string(kProduct));
    out.add("Content-Length", "0");
    return out;
}

// Describes a single video stream that we only send: PS under payload type 96 with a 90000 Hz
// clock. The lines end in CRLF, as SDP asks, and host has to be an IPv4 address to agree with "IN
// IP4".
std::string make_sdp(std::string_view uri_user, std::string_view host, std::string_view ssrc) {
    return fmt::format(
        "v=0\r\no={} 0 0 IN IP4 {}\r\ns=Play\r\nc=IN IP4 {}\r\nt=0 0\r\nm=video 20002 RTP/AVP 96\r\na=sendonly\r\n"
        "a=rtpmap:96 PS/90000\r\na=filesize:0\r\ny={}\r\n",
        uri_user, host, host, ssrc);
}

std::expected<SipMessage, std::string> make_ok_response(const SipMessage& invite, std::string_view to, std::string sdp,
                                                        const Cascade& c) {
    auto out = head_with_to(invite, 200, "OK", to);
    if (!out) return out;
    auto contact = contact_of(c);
    if (!contact) return std::unexpected(contact.error());
    // sdp is moved away here, so Content-Length below is taken from out->body.
    out->body = std::move(sdp);
    out->add("Contact", std::move(*contact));
    out->add("Content-Type", "Application/SDP");
    out->add("User-Agent", std::string(kProduct));
    out->add("Content-Length", std::to_string(out->body.size()));
    return out;
}

}  // namespace zeri::gb28181::up
