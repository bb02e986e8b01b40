// MD5 digests as the stream and file tokens carry them.
#pragma once
#include <string>
#include <string_view>

namespace zeri::util {

// Lower-case hexadecimal MD5 of the bytes.
std::string md5_hex(std::string_view bytes);

}  // namespace zeri::util
