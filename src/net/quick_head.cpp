/*
 * Reads the head of a plain HTTP/1.0 or 1.1 request in one pass over the buffer, filling the
 * Request and returning its size, version, body length and whether the connection is kept.
 * Character tables drive the scans, and any form not handled here gives nullopt, as does a head
 * that is incomplete or over the limit. read() does the parsing, and read_quick_head() wraps it so
 * that a refusal leaves no half-filled request.
 */
#include "net/quick_head.h"

#include <array>

#include "util/ascii.h"

namespace zeri::net {

namespace {

// Asks `pick` about each byte value from 0 to 255 while compiling, so that a scan costs one lookup
// per character.
constexpr std::array<bool, 256> table(bool (*pick)(int)) {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = pick(c);
    return t;
}

// token = 1*tchar
constexpr auto kTokenChar = table([](int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
});
// Visible ASCII only: anything else (obs-text, controls) goes the long way.
constexpr auto kTargetChar = table([](int c) { return c > 0x20 && c < 0x7f; });
constexpr auto kValueChar = table([](int c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });

// The cast matters where char is signed: a byte from 0x80 up would otherwise become a huge index.
bool is_token_char(char c) { return kTokenChar[static_cast<unsigned char>(c)]; }

// None of the classes holds CR, and the head ends in CRLF CRLF: the scans stop there at the
// latest without checking for the end.
const char* skip(const char* p, const std::array<bool, 256>& cls) {
    while (cls[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// Takes digits only, so a sign, a blank or a list such as "5, 5" is refused. "42" gives 4, then 4
// * 10 + 2. `out` is written only on success.
bool parse_length(std::string_view s, std::uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;  // 19 digits always fit
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

std::optional<QuickHead> read(std::string_view data, std::size_t header_limit, Request& req) {
    if (data.empty() || data.front() == '\r' || data.front() == '\n') return std::nullopt;
    const std::size_t eom = data.find("\r\n\r\n");
    if (eom == std::string_view::npos || eom + 4 > header_limit) return std::nullopt;
    QuickHead head;
    head.size = eom + 4;
    req.headers.items.reserve(8);
    // The request line and each field line end in CRLF; the last CRLF is the blank line.
    const char* p = data.data();
    // Takes in the CRLF of the last line but not the blank line. For "GET / HTTP/1.1", CRLF, CRLF,
    // eom is 14 and `end` 16, just where the version leaves `p`, so the field loop does not run.
    const char* const end = p + eom + 2;

    const char* start = p;
    p = skip(p, kTokenChar);
    if (p == start || *p != ' ') return std::nullopt;
    req.method_name.assign(start, p);
    start = ++p;
    p = skip(p, kTargetChar);
    if (p == start || *p != ' ') return std::nullopt;
    req.target.assign(start, p);
    ++p;
    if (end - p < 10) return std::nullopt;
    std::string_view version(p, 10);
    if (version == "HTTP/1.1\r\n")
        head.version = 11;
    else if (version == "HTTP/1.0\r\n")
        head.version = 10;
    else
        return std::nullopt;
    p += 10;

    bool close = false, keep_alive = false;
    while (p < end) {
        start = p;
        p = skip(p, kTokenChar);
        // The colon must follow the name directly. A folded line, which starts with a blank, has
        // an empty name and is refused here too.
        if (p == start || *p != ':') return std::nullopt;
        std::string_view name(start, static_cast<std::size_t>(p - start));
        ++p;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        start = p;
        p = skip(p, kValueChar);
        if (p >= end || p[0] != '\r' || p[1] != '\n') return std::nullopt;
        std::string_view value = util::trim(std::string_view(start, static_cast<std::size_t>(p - start)));
        p += 2;

        // The fields that change how the message is framed or kept.
        if (util::iequals(name, "content-length")) {
            std::uint64_t length = 0;
            // A second Content-Length is refused even when it repeats the same number.
            if (head.content_length || !parse_length(value, length)) return std::nullopt;
            head.content_length = length;
        } else if (util::iequals(name, "connection")) {
            // Only a single token is taken: the comma of a list like "close, te" is no token
            // character.
            if (!is_token(value) || util::iequals(value, "upgrade")) return std::nullopt;
            if (util::iequals(value, "close")) close = true;
            if (util::iequals(value, "keep-alive")) keep_alive = true;
        } else if (util::iequals(name, "transfer-encoding") || util::iequals(name, "upgrade") ||
                   util::iequals(name, "proxy-connection")) {
            return std::nullopt;
        }
        req.headers.items.emplace_back(name, value);
    }
    // HTTP/1.1 connections stay open unless told to close, HTTP/1.0 ones only when keep-alive was
    // asked for.
    head.keep_alive = head.version == 11 ? !close : keep_alive;
    return head;
}

}  // namespace

// Fields are appended, so `req` should come in without any.
std::optional<QuickHead> read_quick_head(std::string_view data, std::size_t header_limit, Request& req) {
    auto head = read(data, header_limit, req);
    if (!head) {
        req.method_name.clear();
        req.target.clear();
        req.headers.items.clear();
    }
    return head;
}

}  // namespace zeri::net
