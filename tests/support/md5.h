// MD5 for tests, through OpenSSL's streaming digest calls: an expectation computed apart from
// the code under test.
#pragma once
#include <string>
#include <string_view>

namespace zeri::test {

// Lower-case hexadecimal MD5 of `text`.
std::string md5_hex(std::string_view text);

}  // namespace zeri::test
