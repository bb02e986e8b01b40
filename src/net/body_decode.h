// Request body decoding by Content-Encoding, bounded so a small body cannot expand without limit.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zeri::net {

enum class DecodeError { TooLarge, Malformed, UnknownEncoding };

// `encoding` is the Content-Encoding header value ("gzip", "x-gzip", "deflate", "br", "zstd",
// "identity", or a comma list applied in order). Stops with TooLarge as soon as the output
// would exceed `limit` bytes.
std::expected<std::string, DecodeError> decode_body(std::string_view encoding, std::string_view input,
                                                    std::size_t limit);

}  // namespace zeri::net
