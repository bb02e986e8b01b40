#include "file_format/file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace file_test {

using zeri::file_format::MediaFile;

TEST(MediaFile, ReadsAtOffsetsAndReportsShortFiles) {
    zeri::test::TempDir dir;
    const auto path = dir.path() / "a.bin";
    std::ofstream(path, std::ios::binary) << "0123456789";

    auto file = MediaFile::open(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size(), 10u);
    EXPECT_TRUE(file->modified_time());

    std::vector<std::uint8_t> buf(4);
    ASSERT_TRUE(file->read_exact_at(3, buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
    EXPECT_FALSE(file->read_exact_at(8, buf));  // two bytes left
    EXPECT_EQ(file->read_some_at(8, buf), 2u);
    EXPECT_EQ(file->read_some_at(10, buf), 0u);

    EXPECT_FALSE(MediaFile::open(dir.path() / "missing"));
}

}  // namespace file_test
