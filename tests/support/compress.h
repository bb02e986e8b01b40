// Compressed request bodies made in tests (independent of the server's decoder).
#pragma once
#include <string>
#include <string_view>

namespace zeri::test {

std::string gzip_bytes(std::string_view in);     // RFC 1952
std::string deflate_bytes(std::string_view in);  // zlib stream, as "deflate" is sent
std::string raw_deflate_bytes(std::string_view in);  // no zlib wrapper, as some senders label "deflate"
std::string brotli_bytes(std::string_view in);
std::string zstd_bytes(std::string_view in);

}  // namespace zeri::test
