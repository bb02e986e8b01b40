// Compressed request bodies made in tests (independent of the server's decoder).
#pragma once
#include <string>
#include <string_view>

namespace zeri::test {

std::string gzip_bytes(std::string_view in);     // RFC 1952
std::string deflate_bytes(std::string_view in);  // zlib stream, as "deflate" is sent
std::string zstd_bytes(std::string_view in);

}  // namespace zeri::test
