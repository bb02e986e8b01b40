/*
 * Compresses a whole input in one call, into a buffer sized by the library's worst-case bound and
 * then cut to the bytes written. The three zlib formats share one helper and differ only in the
 * window bits they pass.
 */
#include "support/compress.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace zeri::test {

namespace {

// The window bits also choose the wrapper: 15 is a 32 KB window in a zlib stream, 15 + 16 = 31
// puts it in gzip, and -15 leaves the deflate data bare.
std::string zlib_bytes(std::string_view in, int window_bits) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

std::string gzip_bytes(std::string_view in) { return zlib_bytes(in, 31); }
std::string deflate_bytes(std::string_view in) { return zlib_bytes(in, 15); }
std::string raw_deflate_bytes(std::string_view in) { return zlib_bytes(in, -15); }

std::string brotli_bytes(std::string_view in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;  // 0 for the largest inputs
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    // size went in as the room available and came back as the compressed length.
    out.resize(size);
    return out;
}

std::string zstd_bytes(std::string_view in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

}  // namespace zeri::test
