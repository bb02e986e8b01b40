/*
 * Turns what arrived in a Request into checked values, or into the plain-text refusal that answers
 * the client. header_param does the parsing of header parameters: content_type_param applies it to
 * Content-Type, and text_body takes the charset from there before to_utf8 converts the body.
 * json_value parses only after check_json_request has passed type and size. Failures travel as the
 * error side of std::expected, and nothing is kept between calls.
 */
#include "net/extract.h"

#include <iconv.h>

#include <cerrno>
#include <cctype>

#include "logger/log.h"
#include "util/ascii.h"
#include "util/utf8.h"

ZLOG_FILE_TARGET()

namespace zeri::net {

namespace {

// Converts `in` from `charset` to UTF-8 with iconv; nullopt for an unknown charset or bad bytes.
enum class Convert { Ok, UnknownCharset, Invalid };
Convert to_utf8(const std::string& charset, std::string_view in, std::string& out) {
    // iconv would read the name only up to a NUL, taking another charset than the one named.
    if (charset.find('\0') != std::string::npos) return Convert::UnknownCharset;
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return Convert::UnknownCharset;
    // A first guess at the size: 10 input bytes get 36 bytes of room. The extra 16 leave a usable
    // buffer even for empty input.
    out.assign(in.size() * 2 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    std::size_t used = 0;
    Convert result = Convert::Ok;
    for (;;) {
        char* dst = out.data() + used;
        std::size_t dst_left = out.size() - used;
        // Empty input passes a null source, which iconv takes as a reset of its state and not as
        // text; the call returns 0 and the loop ends with an empty result.
        std::size_t rc = iconv(cd, src_left ? &src : nullptr, &src_left, &dst, &dst_left);
        used = out.size() - dst_left;
        if (rc != static_cast<std::size_t>(-1)) {
            if (src_left == 0) break;
            continue;
        }
        if (errno == E2BIG) {
            // The bytes converted so far survive the resize, but the buffer may move, so the next
            // round derives dst again from `used`.
            out.resize(out.size() * 2);
            continue;
        }
        result = Convert::Invalid;  // EILSEQ, or EINVAL for a truncated sequence at the end
        break;
    }
    iconv_close(cd);
    out.resize(used);
    // iconv's own UTF-8 (under aliases such as "ISO-10646/UTF8/") passes sequences beyond U+10FFFF.
    if (result == Convert::Ok && !util::is_valid_utf8(out)) result = Convert::Invalid;
    return result;
}

}  // namespace

Response refuse_query(std::string_view description) {
    return reply_text(400, fmt::format("Query deserialize error: {}", description));
}

Response refuse_json(std::string_view description) {
    return reply_text(400, fmt::format("Json deserialize error: {}", description));
}

Response refuse_content_type() { return reply_text(400, "Content type error"); }

Response refuse_too_large(std::size_t limit) {
    return reply_text(413, fmt::format("Payload is larger than allowed (limit: {} bytes)", limit));
}

// " Text/Plain ; charset=x" gives "text/plain"; without a ';' the whole value is taken.
std::string media_type(const Request& req) {
    auto ct = req.headers.get("content-type");
    if (!ct) return {};
    std::string_view v = *ct;
    return util::lower(util::trim(v.substr(0, v.find(';'))));
}

// Skips everything up to the first ';', then reads one parameter per round; the first match wins.
// For `form-data; name="a;b"; x`, asking for "name" gives `a;b`, asking for "x" gives an empty
// string, and asking for "y" gives nullopt. A quoted value without its closing quote runs to the
// end.
std::optional<std::string> header_param(std::string_view v, std::string_view name, bool backslash_escapes) {
    std::size_t i = v.find(';');
    if (i == std::string_view::npos) return std::nullopt;
    ++i;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
        std::size_t key_start = i;
        while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
        std::string key = util::lower(util::trim(v.substr(key_start, i - key_start)));
        std::string value;
        if (i < v.size() && v[i] == '=') {
            ++i;
            while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
            if (i < v.size() && v[i] == '"') {
                // Quoted value: may hold ';' and backslash escapes.
                for (++i; i < v.size() && v[i] != '"'; ++i) {
                    // Steps over the backslash so that the character after it is taken literally,
                    // a quote included. A backslash that ends the header has nothing to escape and
                    // is kept.
                    if (backslash_escapes && v[i] == '\\' && i + 1 < v.size()) ++i;
                    value.push_back(v[i]);
                }
                while (i < v.size() && v[i] != ';') ++i;
            } else {
                std::size_t s = i;
                while (i < v.size() && v[i] != ';') ++i;
                value = std::string(util::trim(v.substr(s, i - s)));
            }
        }
        if (!key.empty() && key == util::lower(name)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> content_type_param(const Request& req, std::string_view name) {
    auto ct = req.headers.get("content-type");
    if (!ct) return std::nullopt;
    return header_param(*ct, name);
}

// Only the subtype decides, so "text/json" passes too. For "application/vnd.api+json" the subtype
// has 12 characters, and the one at index 7 must be '+'. A bare "+json" is refused because
// something must stand before the '+'.
bool is_json_content_type(const Request& req) {
    // Read in place: this runs on every callback.
    auto ct = req.headers.get("content-type");
    if (!ct) return false;
    std::string_view mt = util::trim(ct->substr(0, ct->find(';')));
    std::size_t slash = mt.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    std::string_view sub = mt.substr(slash + 1);
    auto ends_with_json = [](std::string_view s) { return s.size() >= 4 && util::iequals(s.substr(s.size() - 4), "json"); };
    return (sub.size() == 4 && ends_with_json(sub)) || (sub.size() > 5 && sub[sub.size() - 5] == '+' && ends_with_json(sub));
}

// The limit counts bytes as received, so the decoded text may be longer than kTextBodyLimit. UTF-8
// bodies are validated and returned without going through iconv.
std::expected<std::string, Response> text_body(const Request& req) {
    if (req.body.size() > kTextBodyLimit) return std::unexpected(refuse_too_large(kTextBodyLimit));
    std::string charset = util::lower(content_type_param(req, "charset").value_or("utf-8"));
    if (charset == "utf-8" || charset == "utf8") {
        if (!util::is_valid_utf8(req.body)) return std::unexpected(reply_text(400, "Payload is not valid utf-8 text"));
        return req.body;
    }
    std::string out;
    switch (to_utf8(charset, req.body, out)) {
        case Convert::Ok: return out;
        case Convert::UnknownCharset:
            return std::unexpected(reply_text(400, fmt::format("Unsupported charset: {}", charset)));
        case Convert::Invalid: break;
    }
    return std::unexpected(reply_text(400, fmt::format("Payload is not valid {} text", charset)));
}

// The type is checked before the size, so an oversized body of the wrong type gets 400 and not
// 413.
std::expected<void, Response> check_json_request(const Request& req) {
    if (!is_json_content_type(req)) return std::unexpected(refuse_content_type());
    if (req.body.size() > kJsonBodyLimit) return std::unexpected(refuse_too_large(kJsonBodyLimit));
    return {};
}

std::expected<boost::json::value, Response> json_value(const Request& req) {
    if (auto ok = check_json_request(req); !ok) return std::unexpected(std::move(ok.error()));
    auto v = json::parse_strict(req.body);
    if (!v) return std::unexpected(refuse_json(v.error()));
    return std::move(*v);
}

}  // namespace zeri::net
