// Body decoding against data made here by the real compression libraries.
#include "net/body_decode.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <set>
#include <stdexcept>

// Named, not anonymous: the test files are compiled in batches.
namespace body_decode_test {

using zeri::net::decode_body;
using zeri::net::DecodeError;

// Text that compresses but is not one repeated run, longer than one decoder chunk.
std::string sample(std::size_t n) {
    std::string s;
    s.reserve(n);
    // Varying numbers keep the records from being identical: i = 1 gives 7919, i = 2 gives 15838 %
    // 10007 = 5831. The loop overshoots n and resize then cuts the last record wherever n falls.
    for (std::size_t i = 0; s.size() < n; ++i)
        s += fmt::format("{{\"stream\":\"s{}\",\"bytes\":{}}},", i % 97, i * 7919 % 10007);
    s.resize(n);
    return s;
}

// One deflate routine serves three containers, chosen by window_bits: 16 added gives a gzip
// wrapper, the plain value a zlib wrapper, and a negative value no wrapper at all.
std::string zlib_family(std::string_view in, int window_bits) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // Sized from deflateBound plus some spare, so one Z_FINISH call can write the whole stream;
    // anything but Z_STREAM_END is then an error.
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // Comes before the check of rc, so the encoder state is freed on the throwing path as well.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    return out;
}
std::string gzip(std::string_view in) {
    return zlib_family(in, 16 + MAX_WBITS);
}
std::string zlib(std::string_view in) {
    return zlib_family(in, MAX_WBITS);
}
std::string raw_deflate(std::string_view in) {
    return zlib_family(in, -MAX_WBITS);
}

std::string brotli(std::string_view in) {
    // Holds the buffer's capacity going in and the compressed length coming out, which is why out
    // is resized to it afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli");
    out.resize(size);
    return out;
}

std::string zstd(std::string_view in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

// As a streaming encoder writes it: the frame header does not say how long the content is.
std::string zstd_unsized(std::string_view in) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    ZSTD_outBuffer dst{out.data(), out.size(), 0};
    // A return of 0 means the frame is complete and flushed; any other value, an error or bytes
    // still pending, is refused below once the context is freed.
    std::size_t rc = ZSTD_compressStream2(cctx, &dst, &src, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    if (rc != 0) throw std::runtime_error("zstd stream");
    out.resize(dst.pos);
    // Checks the test data itself: if the frame carried its size, this coder would merely repeat
    // the sized zstd case.
    if (ZSTD_getFrameContentSize(out.data(), out.size()) != ZSTD_CONTENTSIZE_UNKNOWN)
        throw std::runtime_error("zstd frame still carries its size");
    return out;
}

// Rows with the same name produce the same bytes and differ in label alone; the bomb test relies
// on this to skip repeats.
struct Coder {
    const char* label;  // Content-Encoding value
    const char* name;
    std::string (*encode)(std::string_view);
};
// "deflate" appears with and without the zlib wrapper, so the decoder has to accept both under one
// label. Other rows vary letter case and surrounding spaces.
const Coder kCoders[] = {
    {"gzip", "gzip", gzip},
    {"x-gzip", "gzip", gzip},
    {"GZip", "gzip", gzip},
    {"deflate", "zlib", zlib},
    {"deflate", "raw deflate", raw_deflate},
    {"br", "brotli", brotli},
    {" br ", "brotli", brotli},
    {"zstd", "zstd", zstd},
    {"zstd", "zstd without size", zstd_unsized},
};

TEST(BodyDecode, EachCodingDecodesUpToExactlyTheLimit) {
    const std::string plain = sample(300 * 1024);
    for (const auto& c : kCoders) {
        SCOPED_TRACE(fmt::format("{} as '{}'", c.name, c.label));
        const std::string packed = c.encode(plain);
        // The limit is inclusive: 307200 bytes pass with a limit of 307200 and fail with 307199.
        auto at_limit = decode_body(c.label, packed, plain.size());
        ASSERT_TRUE(at_limit.has_value());
        EXPECT_EQ(*at_limit, plain);
        auto one_over = decode_body(c.label, packed, plain.size() - 1);
        ASSERT_FALSE(one_over.has_value());
        EXPECT_EQ(one_over.error(), DecodeError::TooLarge);
    }
}

TEST(BodyDecode, IdentityAndEmptyLabelsPassBytesThrough) {
    // The last label is a list of blank entries, which counts as no coding. The limit still
    // applies to bytes passed through: four against three is TooLarge.
    for (const char* label : {"identity", "", "Identity", " , "}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(decode_body(label, "abc", 3).value(), "abc");
        EXPECT_EQ(decode_body(label, "abcd", 3).error(), DecodeError::TooLarge);
    }
}

TEST(BodyDecode, EmptyBodyStaysEmptyUnderAnyKnownCoding) {
    // Zero bytes are not a valid stream in these formats, yet an empty body decodes to an empty
    // one instead of being Malformed.
    for (const char* label : {"gzip", "deflate", "br", "zstd"})
        EXPECT_EQ(decode_body(label, "", 10).value(), "") << label;
}

TEST(BodyDecode, ListIsUndoneFromTheLastEntry) {
    const std::string plain = sample(5000);
    // applied first gzip, then br, then zstd
    const std::string packed = zstd(brotli(gzip(plain)));
    EXPECT_EQ(decode_body("gzip, br, zstd", packed, plain.size()).value(), plain);
    // An identity entry and a stray space before a comma change nothing in the result.
    EXPECT_EQ(decode_body("gzip,identity,br ,zstd", packed, plain.size()).value(), plain);
    // With the list reversed, gzip is undone first and meets zstd bytes, hence Malformed.
    EXPECT_EQ(decode_body("zstd, br, gzip", packed, plain.size()).error(), DecodeError::Malformed);
}

TEST(BodyDecode, ConcatenatedGzipMembersAreOneBody) {
    // The decoder has to go on after the end of the first member; stopping there would return
    // "first," alone.
    EXPECT_EQ(decode_body("gzip", gzip("first,") + gzip("second"), 100).value(), "first,second");
}

TEST(BodyDecode, BombStopsAtTheLimit) {
    // Ten million zeros against a limit of 2097152 bytes, so the full output is almost five times
    // what is allowed.
    const std::string zeros(10 * 1000 * 1000, '\0');
    constexpr std::size_t kLimit = 2 * 1024 * 1024;
    std::set<std::string_view> done;
    for (const auto& c : kCoders) {
        if (!done.insert(c.name).second) continue;  // label variants are covered elsewhere
        SCOPED_TRACE(fmt::format("{} as '{}'", c.name, c.label));
        const std::string packed = c.encode(zeros);
        // Makes sure the input really is small, so that TooLarge can come from the decoded size
        // and not from the packed one.
        ASSERT_LT(packed.size(), 100 * 1024u);
        EXPECT_EQ(decode_body(c.label, packed, kLimit).error(), DecodeError::TooLarge);
        // Three quarters of the stream already hold more than the limit: a decoder that stops at
        // the limit never sees the cut, one that reads everything first would call it malformed.
        const std::string cut = packed.substr(0, packed.size() * 3 / 4);
        EXPECT_EQ(decode_body(c.label, cut, kLimit).error(), DecodeError::TooLarge);
    }
}

TEST(BodyDecode, TruncatedOrCorruptStreamsAreMalformed) {
    const std::string plain = sample(100 * 1024);
    for (const auto& c : kCoders) {
        SCOPED_TRACE(fmt::format("{} as '{}'", c.name, c.label));
        const std::string packed = c.encode(plain);
        // The cuts run from one missing byte, where nearly all the text could already be decoded,
        // down to three bytes, too few for a useful stream. The limit of 1048576 is well above the
        // 102400 bytes of text, so TooLarge cannot hide the fault.
        for (std::size_t keep : {packed.size() - 1, packed.size() - 4, packed.size() / 2, std::size_t{3}}) {
            auto r = decode_body(c.label, packed.substr(0, keep), 1 << 20);
            ASSERT_FALSE(r.has_value()) << "kept " << keep << " of " << packed.size();
            EXPECT_EQ(r.error(), DecodeError::Malformed) << "kept " << keep;
        }
        // Here the stream is complete, but leftover bytes after it still make the body Malformed;
        // a further gzip member, as tested above, is a different matter.
        auto trailing = decode_body(c.label, packed + "junk", 1 << 20);
        ASSERT_FALSE(trailing.has_value());
        EXPECT_EQ(trailing.error(), DecodeError::Malformed);
    }
    for (const char* label : {"gzip", "deflate", "br", "zstd"})
        EXPECT_EQ(decode_body(label, "plain text, not compressed", 1 << 20).error(), DecodeError::Malformed) << label;
}

TEST(BodyDecode, UnknownCodingIsRefusedBeforeAnyWork) {
    // Valid gzip, so a decoder that ignored the parameter in "gzip;q=1" would succeed and fail the
    // test. In "foo, gzip" the entry undone first is known, and the answer must still be
    // UnknownEncoding.
    const std::string packed = gzip("x");
    for (const char* label : {"compress", "x-compress", "gzip, foo", "foo, gzip", "gzip;q=1", "*"}) {
        auto r = decode_body(label, packed, 100);
        ASSERT_FALSE(r.has_value()) << label;
        EXPECT_EQ(r.error(), DecodeError::UnknownEncoding) << label;
    }
}

}  // namespace body_decode_test
