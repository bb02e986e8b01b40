/*
 * Checks the two readers that turn comma-separated name=number text into settings, periods_from
 * for time spans in milliseconds and bounds_from for limits. Both start from a base, the defaults
 * unless the caller passes one, and replace just what the text names; one wrong entry refuses the
 * whole text with an error that names it. The period table compares field by field, so a field
 * added to Periods needs a comparison of its own there or a change in it goes unseen.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

// Named, not anonymous: the test files are compiled in batches.
namespace context_test {

using namespace std::chrono_literals;
using zeri::core::Bounds;
using zeri::core::bounds_from;
using zeri::core::Periods;
using zeri::core::periods_from;

TEST(Periods, DefaultsAreThoseOfTheService) {
    const Periods p;
    EXPECT_EQ(p.vod_session_idle, 30s);
    EXPECT_EQ(p.vod_session_sweep, 2s);
    EXPECT_EQ(p.invite_answer, 32s);
    EXPECT_EQ(p.invite_pass, 5s);
    EXPECT_EQ(p.device_save, 5s);
    EXPECT_EQ(p.cascade_numbering, 10s);
    EXPECT_EQ(p.reply_idle, 30s);
}

// A period runs from 1 to 86400000 milliseconds, which is 24 hours, both ends included. The number
// must be bare digits, and 99999999999999999999, too large for 64 bits, is refused instead of
// wrapping round. A comma may end the text, but a comma alone is an empty entry and is refused.
TEST(Periods, TextReplacesTheNamedPeriodsOnly) {
    const struct {
        const char* text;
        std::optional<Periods> expected;  // none: refused
    } cases[] = {
        {"", Periods{}},
        {"vod_session_idle=3000", Periods{.vod_session_idle = 3s}},
        {"invite_answer=1,invite_pass=86400000", Periods{.invite_answer = 1ms, .invite_pass = 24h}},
        {"device_save=5,device_save=7", Periods{.device_save = 7ms}},  // the last one counts
        {"vod_session_sweep=100,", Periods{.vod_session_sweep = 100ms}},
        {"reply_idle=2500", Periods{.reply_idle = 2500ms}},
        {"cascade_numbering=0", std::nullopt},
        {"cascade_numbering=86400001", std::nullopt},
        {"cascade_numbering=-5", std::nullopt},
        {"cascade_numbering=5s", std::nullopt},
        {"cascade_numbering=", std::nullopt},
        {"cascade_numbering= 5", std::nullopt},
        {"cascade_numbering=99999999999999999999", std::nullopt},
        {"vod_session_idle", std::nullopt},
        {",", std::nullopt},
        {"=5", std::nullopt},
        {"Vod_session_idle=5", std::nullopt},
        {"vod_session_idle=5,unknown=5", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = periods_from(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (!got) {
            EXPECT_FALSE(got.error().empty()) << c.text;
            continue;
        }
        // Fields the case does not name hold their defaults here, so the comparisons also show
        // that the text left them alone.
        const Periods& e = *c.expected;
        EXPECT_EQ(got->vod_session_idle, e.vod_session_idle) << c.text;
        EXPECT_EQ(got->vod_session_sweep, e.vod_session_sweep) << c.text;
        EXPECT_EQ(got->invite_answer, e.invite_answer) << c.text;
        EXPECT_EQ(got->invite_pass, e.invite_pass) << c.text;
        EXPECT_EQ(got->device_save, e.device_save) << c.text;
        EXPECT_EQ(got->cascade_numbering, e.cascade_numbering) << c.text;
        EXPECT_EQ(got->reply_idle, e.reply_idle) << c.text;
    }
}

TEST(Periods, AFailureNamesWhatIsWrongAndTheBaseIsKeptOtherwise) {
    EXPECT_EQ(periods_from("nope=5").error(), "no such period : nope");
    EXPECT_EQ(periods_from("invite_pass=x").error(), "not a period in milliseconds : invite_pass=x");
    EXPECT_EQ(periods_from("invite_pass").error(), "not name=milliseconds : invite_pass");
    // The base's 1ms differs from the default 5s, so finding it again proves that the given base
    // was used.
    const auto kept = periods_from("invite_pass=10", Periods{.device_save = 1ms});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->device_save, 1ms);
    EXPECT_EQ(kept->invite_pass, 10ms);
}

// The bounds a test run lowers: unset is the product's own, and the text is read as the periods'.
TEST(Bounds, TextSetsTheNamedBoundsOnly) {
    EXPECT_FALSE(Bounds{}.sync_peer_files);
    const struct {
        const char* text;
        // Two layers: the outer one tells a text that was read from a refusal with its error, the
        // inner one a bound that is set from one that is not. A case of std::nullopt is thus a
        // success that sets nothing.
        std::expected<std::optional<std::size_t>, std::string> sync_peer_files;
    } cases[] = {
        {"", std::nullopt},
        {"sync_peer_files=4", 4},
        {"sync_peer_files=1,sync_peer_files=1000000000", 1000000000},
        {"sync_peer_files=7,", 7},
        {"sync_peer_files=0", std::unexpected("not a bound : sync_peer_files=0")},
        {"sync_peer_files=1000000001", std::unexpected("not a bound : sync_peer_files=1000000001")},
        {"sync_peer_files=-1", std::unexpected("not a bound : sync_peer_files=-1")},
        {"sync_peer_files=4k", std::unexpected("not a bound : sync_peer_files=4k")},
        {"sync_peer_files", std::unexpected("not name=number : sync_peer_files")},
        {"vod_session_idle=5", std::unexpected("no such bound : vod_session_idle")},
        {",", std::unexpected("not name=number : ")},
    };
    for (const auto& c : cases) {
        const auto got = bounds_from(c.text);
        if (!c.sync_peer_files) {
            // If a text that should be refused is read after all, "read" stands in for the error,
            // so the check fails with a clear message and error() is not called on a value.
            EXPECT_EQ(got ? "read" : got.error(), c.sync_peer_files.error()) << c.text;
            continue;
        }
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(got->sync_peer_files, *c.sync_peer_files) << c.text;
    }
    const auto kept = bounds_from("", Bounds{.sync_peer_files = 9});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sync_peer_files, 9u);
}

}  // namespace context_test
