#include "util/md5.h"

#include <gtest/gtest.h>

#include "support/md5.h"

// Named, not anonymous: the test files are compiled in batches.
namespace md5_test {

TEST(Md5Hex, LowerCaseHexOfTheDigest) {
    EXPECT_EQ(zeri::util::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(zeri::util::md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(zeri::util::md5_hex("keylivecam17fffffff"), zeri::test::md5_hex("keylivecam17fffffff"));
    EXPECT_EQ(zeri::util::md5_hex(std::string_view("a\0b", 3)), zeri::test::md5_hex(std::string_view("a\0b", 3)));
}

}  // namespace md5_test
