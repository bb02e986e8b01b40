#include "net/body_decode.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "util/ascii.h"

namespace zeri::net {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Output buffer that never grows past limit + 1 bytes: the one extra byte is how a decoder
// tells us there is more than the limit, so a bomb stops after at most one chunk of work.
class BoundedSink {
public:
    explicit BoundedSink(std::size_t limit)
        : limit_(limit), cap_(limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1) {}

    // Writable space of at most kChunk bytes; empty only when the limit has been passed.
    std::span<char> window() {
        std::size_t used = out_.size();
        std::size_t n = std::min(kChunk, cap_ - used);
        reserve_exact(used + n);
        out_.resize(used + n);
        return {out_.data() + used, n};
    }
    // Keeps `n` bytes of the last window.
    void commit(std::span<char> w, std::size_t n) { out_.erase(out_.size() - w.size() + n); }
    bool over() const { return out_.size() > limit_; }
    std::string take() { return std::move(out_); }

private:
    // std::string's own growth may double past the limit; grow by hand into a fresh buffer instead.
    void reserve_exact(std::size_t need) {
        if (out_.capacity() >= need) return;
        std::size_t want = std::min(cap_, std::max(need, out_.capacity() * 2));
        std::string bigger;
        bigger.reserve(want);
        bigger.append(out_);
        out_.swap(bigger);
    }

    std::string out_;
    std::size_t limit_;
    std::size_t cap_;
};

using Result = std::expected<std::string, DecodeError>;

Result inflate_with(std::string_view input, std::size_t limit, int window_bits, bool multi_member) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return std::unexpected(DecodeError::Malformed);
    struct Guard {
        z_stream* z;
        ~Guard() { inflateEnd(z); }
    } guard{&zs};

    BoundedSink sink(limit);
    auto* next = reinterpret_cast<const Bytef*>(input.data());
    std::size_t left = input.size();
    auto feed = [&] {
        if (zs.avail_in == 0 && left > 0) {
            auto n = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
            zs.next_in = const_cast<Bytef*>(next);
            zs.avail_in = n;
            next += n;
            left -= n;
        }
    };
    for (;;) {
        feed();
        auto w = sink.window();
        zs.next_out = reinterpret_cast<Bytef*>(w.data());
        zs.avail_out = static_cast<uInt>(w.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        sink.commit(w, w.size() - zs.avail_out);
        if (sink.over()) return std::unexpected(DecodeError::TooLarge);
        bool input_done = zs.avail_in == 0 && left == 0;
        if (rc == Z_STREAM_END) {
            if (input_done) return sink.take();
            // gzip allows several members one after another; anything else after the end is junk
            if (!multi_member || inflateReset(&zs) != Z_OK) return std::unexpected(DecodeError::Malformed);
            continue;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(DecodeError::Malformed);
        // Output space left over and nothing more to read: the stream stops before its end.
        if (input_done && zs.avail_out > 0) return std::unexpected(DecodeError::Malformed);
    }
}

Result gunzip(std::string_view input, std::size_t limit) {
    return inflate_with(input, limit, 16 + MAX_WBITS, true);
}

// "deflate" is meant to be zlib-wrapped, but some senders put raw deflate data in it.
Result inflate_deflate(std::string_view input, std::size_t limit) {
    auto zlib = inflate_with(input, limit, MAX_WBITS, false);
    if (zlib || zlib.error() != DecodeError::Malformed) return zlib;
    return inflate_with(input, limit, -MAX_WBITS, false);
}

Result unbrotli(std::string_view input, std::size_t limit) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::unexpected(DecodeError::Malformed);
    struct Guard {
        BrotliDecoderState* s;
        ~Guard() { BrotliDecoderDestroyInstance(s); }
    } guard{st};

    BoundedSink sink(limit);
    auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
    std::size_t avail_in = input.size();
    for (;;) {
        auto w = sink.window();
        auto* next_out = reinterpret_cast<uint8_t*>(w.data());
        std::size_t avail_out = w.size();
        auto rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        sink.commit(w, w.size() - avail_out);
        if (sink.over()) return std::unexpected(DecodeError::TooLarge);
        switch (rc) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (avail_in != 0) return std::unexpected(DecodeError::Malformed);
                return sink.take();
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default: return std::unexpected(DecodeError::Malformed);
        }
    }
}

Result unzstd(std::string_view input, std::size_t limit) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx) return std::unexpected(DecodeError::Malformed);
    struct Guard {
        ZSTD_DCtx* d;
        ~Guard() { ZSTD_freeDCtx(d); }
    } guard{dctx};
    // The decoder allocates the window the frame header asks for. Allow what ordinary
    // compression levels use (8 MiB) or what the limit needs, so a tiny header cannot
    // make us allocate 128 MiB.
    constexpr int kDecoderDefaultMax = 27;
    int window_log = 23;
    while (window_log < kDecoderDefaultMax && (std::size_t{1} << window_log) < limit) ++window_log;
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log);

    BoundedSink sink(limit);
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::size_t pending = 1;  // nonzero: a frame is open
    for (;;) {
        auto w = sink.window();
        ZSTD_outBuffer out{w.data(), w.size(), 0};
        std::size_t rc = ZSTD_decompressStream(dctx, &out, &in);
        sink.commit(w, out.pos);
        if (sink.over()) return std::unexpected(DecodeError::TooLarge);
        if (ZSTD_isError(rc)) return std::unexpected(DecodeError::Malformed);
        pending = rc;
        if (in.pos == in.size) {
            if (pending == 0) return sink.take();
            // The decoder left output space unused and wants more input than there is.
            if (out.pos < out.size) return std::unexpected(DecodeError::Malformed);
        }
    }
}

enum class Coding { Identity, Gzip, Deflate, Brotli, Zstd };

std::optional<Coding> coding_from_token(std::string_view token) {
    if (util::iequals(token, "identity")) return Coding::Identity;
    if (util::iequals(token, "gzip") || util::iequals(token, "x-gzip")) return Coding::Gzip;
    if (util::iequals(token, "deflate")) return Coding::Deflate;
    if (util::iequals(token, "br")) return Coding::Brotli;
    if (util::iequals(token, "zstd")) return Coding::Zstd;
    return std::nullopt;
}

Result decode_one(Coding coding, std::string_view input, std::size_t limit) {
    // An empty body stays empty whatever its label says.
    if (input.empty()) return std::string{};
    switch (coding) {
        case Coding::Gzip: return gunzip(input, limit);
        case Coding::Deflate: return inflate_deflate(input, limit);
        case Coding::Brotli: return unbrotli(input, limit);
        case Coding::Zstd: return unzstd(input, limit);
        case Coding::Identity: break;
    }
    if (input.size() > limit) return std::unexpected(DecodeError::TooLarge);
    return std::string(input);
}

}  // namespace

std::expected<std::string, DecodeError> decode_body(std::string_view encoding, std::string_view input,
                                                    std::size_t limit) {
    // Check every name before any work, so an unknown coding never costs a decompression.
    std::vector<Coding> codings;
    std::string_view rest = encoding;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto token = util::trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (token.empty()) continue;
        auto coding = coding_from_token(token);
        if (!coding) return std::unexpected(DecodeError::UnknownEncoding);
        if (*coding != Coding::Identity) codings.push_back(*coding);
    }
    if (codings.empty()) {
        if (input.size() > limit) return std::unexpected(DecodeError::TooLarge);
        return std::string(input);
    }
    // The last listed coding was applied last, so it comes off first.
    std::string current;
    std::string_view data = input;
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        auto next = decode_one(*it, data, limit);
        if (!next) return next;
        current = std::move(*next);
        data = current;
    }
    return current;
}

}  // namespace zeri::net
