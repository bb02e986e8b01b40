#include "startup/media_start.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "vlive/registry.h"

// Named, not anonymous: the test files are compiled in batches.
namespace media_start_test {

// A file start-up cannot use starts nothing: no plans, no scheduler (what it loads from a usable
// file is the virtual live configuration's own test).
TEST(VliveStart, UnusableFileLoadsNothing) {
    zeri::vlive::VLIVE_PLAN_LIST().clear();
    zeri::test::TempDir tmp;
    const char* cases[] = {R"({"channels":[{"app_name":"a","stream_name":"s","plan":[]}])", "\xff\xfe", ""};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        tmp.write("conf/vlive.json", text);
        zeri::startup::start_vlive(tmp.path() / "conf/vlive.json");
        EXPECT_EQ(zeri::vlive::VLIVE_PLAN_LIST().size(), 0u);
    }
    zeri::startup::start_vlive(tmp.path() / "conf/missing.json");
    EXPECT_EQ(zeri::vlive::VLIVE_PLAN_LIST().size(), 0u);
}

}  // namespace media_start_test
