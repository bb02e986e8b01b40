#include "net/reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "logger/log.h"
#include "util/ascii.h"

ZLOG_FILE_TARGET()

namespace zeri::net {

namespace {


// Control characters but HTAB; bytes from 0x80 up are obs-text, allowed.
constexpr std::array<bool, 256> kBadValueChar = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
    t[0x7f] = true;
    return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// True when some byte of `x` is below `n` (n at most 128).
constexpr bool has_byte_below(std::uint64_t x, std::uint8_t n) {
    return ((x - kOnes * n) & ~x & (kOnes * 0x80)) != 0;
}

std::size_t bad_value_at(std::string_view value) {
    std::size_t i = 0;
    // Eight bytes at a time while none is a control character or DEL; a word holding one (a
    // tab, allowed, among them) and the tail are looked at byte by byte.
    for (; i + 8 <= value.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, value.data() + i, 8);
        if (has_byte_below(x, 0x20) || has_byte_below(x ^ (kOnes * 0x7f), 1)) break;
    }
    for (; i < value.size(); ++i)
        if (kBadValueChar[static_cast<unsigned char>(value[i])]) return i;
    return std::string_view::npos;
}

// What a handler's header is to the writers.
enum class Use : std::uint8_t {
    Send,
    Length,      // the server states the length; the handler's counts only for an empty HEAD answer
    Connection,  // the server decides; "close" from the handler is heeded
    Drop,        // the server's own (date, transfer-encoding), or not allowed on HTTP/2
};

// Names by their size first: most headers a handler sets are none of these and cost one switch.
Use use_of(std::string_view name, Wire wire) {
    const bool h2 = wire == Wire::Http2;
    switch (name.size()) {
        case 2: return h2 && util::iequals(name, "te") ? Use::Drop : Use::Send;
        case 4: return util::iequals(name, "date") ? Use::Drop : Use::Send;
        case 7: return h2 && util::iequals(name, "upgrade") ? Use::Drop : Use::Send;
        case 10:
            if (util::iequals(name, "connection")) return Use::Connection;
            return h2 && util::iequals(name, "keep-alive") ? Use::Drop : Use::Send;
        case 14: return util::iequals(name, "content-length") ? Use::Length : Use::Send;
        case 16: return h2 && util::iequals(name, "proxy-connection") ? Use::Drop : Use::Send;
        case 17: return util::iequals(name, "transfer-encoding") ? Use::Drop : Use::Send;
        default: return Use::Send;
    }
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

// The file range of `resp` into `plan`; false (and one log line) when it can not be sent.
bool settle_file(const Response& resp, ReplyPlan& plan) {
    const std::string what = resp.file ? fmt::format("(open file {})", resp.file->fd()) : *resp.file_path;
    if (resp.file) {
        plan.file = resp.file;
    } else {
        // Non-blocking: opening a FIFO must not hold the worker until a writer comes.
        const int fd = ::open(resp.file_path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            ZLOG_WARN("can not open the reply file {} : {}", what, std::strerror(errno));
            return false;
        }
        plan.file = std::make_shared<const OpenFile>(fd);
    }
    plan.fd = plan.file->fd();
    struct stat st {};
    if (::fstat(plan.fd, &st) != 0) {
        ZLOG_WARN("can not read the state of the reply file {} : {}", what, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ZLOG_ERROR("the reply file {} is not a regular file; answered 500 instead", what);
        return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A start past the end is no empty success: a client resuming a download would take it
    // for complete. (A range the file can not satisfy is the handler's 416 to give.)
    if (resp.file_offset > size) {
        ZLOG_ERROR("the reply file {} holds {} bytes, the reply starts at {}; answered 500 instead", what, size,
                   resp.file_offset);
        return false;
    }
    const std::uint64_t avail = size - resp.file_offset;
    std::uint64_t range = std::min(resp.file_length.value_or(avail), avail);
    if (resp.file && resp.file_length && *resp.file_length > avail) {
        ZLOG_ERROR("the reply file {} holds {} bytes, the reply takes {} from {}; answered 500 instead", what, size,
                   *resp.file_length, resp.file_offset);
        return false;
    }
    plan.offset = resp.file_offset;
    plan.head = resp.body.size();
    plan.length = plan.head + range;
    return true;
}

// Fills `plan` from `resp`; false (and one log line) when the reply can not go out as it is.
bool settle(const Request& req, Response& resp, Wire wire, ReplyPlan& plan) {
    const unsigned status = resp.status;
    if (status < 200 || status > 999) {
        ZLOG_ERROR("reply to {} {} has the status {}, answered 500 instead", req.method_name, req.path, status);
        return false;
    }
    plan.status = status;
    const bool bodiless = status == 204 || status == 304;
    const bool head = req.method == Method::HEAD;

    // One pass over what the handler set: checked, sorted out and counted for the head.
    std::optional<std::uint64_t> handler_length;
    bool seen_connection = false;
    std::size_t dropped = 0;
    for (auto& [name, value] : resp.headers.items) {
        if (!is_header_name(name)) {
            ZLOG_ERROR("reply to {} {} has the header name {:?}, which is no token; answered 500 instead",
                       req.method_name, req.path, name);
            return false;
        }
        if (std::size_t at = bad_value_at(value); at != std::string_view::npos) {
            ZLOG_ERROR("reply to {} {} has the control character {:#04x} in the value of header {}; answered 500 "
                       "instead",
                       req.method_name, req.path, static_cast<unsigned char>(value[at]), name);
            return false;
        }
        switch (use_of(name, wire)) {
            case Use::Send:
                plan.header_bytes += name.size() + value.size();
                if (wire == Wire::Http2)
                    for (char& c : name) c = util::ascii_lower(c);
                continue;
            case Use::Length:
                if (head && !handler_length) handler_length = decimal(util::trim(value));
                break;
            case Use::Connection:
                if (!std::exchange(seen_connection, true)) {
                    plan.close = util::iequals(util::trim(value), "close");
                    if (wire == Wire::Http1 && !plan.close) {
                        plan.own_connection = true;
                        plan.header_bytes += name.size() + value.size();
                        continue;
                    }
                }
                break;
            case Use::Drop: break;
        }
        ++dropped;
    }
    if (dropped > 0) {
        // The handler's first connection header stays when it is its own (see own_connection).
        bool kept_connection = !plan.own_connection;
        std::erase_if(resp.headers.items, [wire, &kept_connection](const auto& kv) {
            const Use use = use_of(kv.first, wire);
            if (use == Use::Connection && !kept_connection) return !(kept_connection = true);
            return use != Use::Send;
        });
    }

    plan.states_length = !bodiless && !resp.stream;
    if (bodiless) {
        plan.length = 0;
    } else if (resp.stream) {
        plan.stream = resp.stream;
        // HTTP/1.0 has no chunks: there the body ends with the connection.
        if (wire == Wire::Http1) {
            if (req.http_version == 10)
                plan.close = true;
            else
                plan.chunked = true;
        }
    } else if (resp.source) {
        plan.source = resp.source;
        plan.length = resp.source->size();
    } else if (resp.file_path || resp.file) {
        if (!settle_file(resp, plan)) return false;
    } else {
        plan.length = resp.body.size();
        // A HEAD answer may state the size of what GET would send without carrying it.
        if (head && handler_length && resp.body.empty()) plan.length = *handler_length;
    }
    plan.send_body = !head && !bodiless && (plan.length > 0 || plan.stream);
    return true;
}

}  // namespace

ReplyPlan& ReplyPlan::operator=(ReplyPlan&& o) noexcept {
    if (this != &o) {
        status = o.status;
        states_length = o.states_length;
        send_body = o.send_body;
        length = o.length;
        head = o.head;
        fd = o.fd;
        file = o.release_file();
        offset = o.offset;
        source = std::move(o.source);
        stream = std::move(o.stream);
        chunked = o.chunked;
        close = o.close;
        own_connection = o.own_connection;
        header_bytes = o.header_bytes;
    }
    return *this;
}

ReplyPlan prepare_reply(const Request& req, Response& resp, Wire wire) {
    ReplyPlan plan;
    if (!settle(req, resp, wire, plan)) [[unlikely]] {
        plan = ReplyPlan{};
        resp = reply_empty(500);
        settle(req, resp, wire, plan);
    }
    return plan;
}

bool is_header_name(std::string_view name) {
    bool ok = !name.empty();
    for (char c : name) ok &= util::is_tchar(static_cast<unsigned char>(c));
    return ok;
}

bool is_header_value(std::string_view value) { return bad_value_at(value) == std::string_view::npos; }

const std::string& http_date() {
    thread_local std::time_t cached_at = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_at) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cached_at = now;
    }
    return cached;
}

}  // namespace zeri::net
