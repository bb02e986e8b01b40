// The HLS report of one stream's day: counting, the day window and the order of the list rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cs/app/event_records.h"
#include "unit/cs/event_tree.h"

// Named, not anonymous: the test files are compiled in batches.
namespace event_report_test {

namespace bj = boost::json;
using zeri::cs::testing::at;
using zeri::cs::testing::EventTree;
using zeri::cs::testing::kDay;
using zeri::cs::testing::kDayStart;

// These stand in the order of the report's keys, which is not the order in which the rules are
// tried. Each must end in "List", since the rule test cuts off those four characters.
const std::vector<std::string> kLists = {"sub10sList", "plus1List", "dropList", "delayList", "aheadList"};

// An empty `detail` leaves the key out; to write a JSON null, pass the text "null". The line break
// is part of the result, so calls can be joined directly.
std::string cut(std::uint64_t ts, std::string_view detail = {}, std::string_view event = "HlsCutTs") {
    return fmt::format(R"({{"category":"Process","event":"{}","app":"live","stream":"s","timestamp":{}{}}})", event,
                       ts, detail.empty() ? "" : fmt::format(R"(,"detail":{})", detail)) +
           "\n";
}

class EventReport : public EventTree {
protected:
    // An empty optional means there was no file to report on, which differs from a report that
    // counts 0 segments. The date comes first because it is varied most easily by itself; the app
    // is fixed.
    std::optional<bj::object> report(const std::string& date = kDay, const std::string& stream = "s",
                                     const std::string& category = "Process") {
        return zeri::cs::app::query_event_report(category, "live", stream, date);
    }
};

// One segment line of a case: its event, whether it lies in the day, its detail and the list
// it must land in ("" counted in no list, "-" not counted at all).
struct Seg {
    // JSON text, or nullptr for a line without the key.
    const char* detail;
    const char* list;
    const char* event = "HlsCutTs";
    // When false, the line is stamped just before the day starts.
    bool in_day = true;
};

struct RuleCase {
    const char* name;
    // The order matters: whether a true plus1 is listed depends on the segments before it.
    std::vector<Seg> segs;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ReportRules : public EventReport, public ::testing::WithParamInterface<RuleCase> {};

// The plus1 rule keeps a gate across lines. A true is listed if the gate is open and then closes
// it; a true at a closed gate is not listed but opens it again, so three in a row give listed, not
// listed, listed. A false opens it, and a value that is no boolean leaves it as it was.
TEST_P(ReportRules, PlacesEachSegmentInTheFirstListThatApplies) {
    const auto& segs = GetParam().segs;
    std::string text;
    std::map<std::uint64_t, std::string> expected;
    std::uint32_t counted = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        // The stamp is the key of both maps, so it must be unique. Within the day it rises with
        // `i`, from 06:00 in steps of 1 ms; outside it falls, so `i` = 2 gives the day's start
        // less 3 ms.
        const auto ts = segs[i].in_day ? at(6, 0) + i : kDayStart - 1 - i;
        text += cut(ts, segs[i].detail ? segs[i].detail : "", segs[i].event);
        if (std::string_view(segs[i].list) != "-") ++counted;
        expected[ts] = segs[i].list;
    }
    write("Process", text);
    auto r = report();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("segmentCount"), counted);

    std::map<std::uint64_t, std::string> got;
    // Counted segments start as "", uncounted ones as "-". An uncounted segment that turns up in a
    // list therefore fails the check for "" below, just like one found in a second list.
    for (auto& [ts, list] : expected) got[ts] = list == "-" ? "-" : "";
    for (const auto& name : kLists) {
        std::uint64_t prev = 0;
        for (const auto& e : r->at(name).as_array()) {
            const auto ts = e.at("timestamp").to_number<std::uint64_t>();
            EXPECT_EQ(got[ts], "") << "in two lists or uncounted: " << ts;
            // Stamps within the day rise with the line number, so strictly rising stamps mean file
            // order.
            EXPECT_GT(ts, prev) << name << " out of file order";
            prev = ts;
            // "sub10sList" becomes "sub10s", the form used in the case table.
            got[ts] = name.substr(0, name.size() - 4);
        }
    }
    // Comparing whole maps also catches a segment missing from its list, and a stamp that no case
    // wrote, since `got[ts]` adds an entry for it.
    EXPECT_EQ(got, expected);
}

// The rules are tried as drop, plus1, duration, then timing, and the first that applies takes the
// segment. A dropped segment never reaches the gate, so the plus1 after it is still listed. A true
// at a closed gate goes on: with duration 9999 it lands in sub10s. 1501 - 1000 = 501 is a delay
// and 500 is not; 999 is ahead. Numbers written as 1000.0 or 1e3 do not count as timestamps.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportRules,
    ::testing::Values(
        RuleCase{"drop_outranks_plus1_and_leaves_the_gate",
                 {{R"({"drop":"x","plus1":true})", "drop"}, {R"({"plus1":true})", "plus1"}}},
        RuleCase{"empty_drop_goes_on", {{R"({"drop":"","duration":5})", "sub10s"}, {R"({"drop":1})", ""}}},
        RuleCase{"every_second_true_plus1",
                 {{R"({"plus1":true})", "plus1"}, {R"({"plus1":true})", ""}, {R"({"plus1":true})", "plus1"}}},
        RuleCase{"false_reopens_the_gate",
                 {{R"({"plus1":true})", "plus1"}, {R"({"plus1":false})", ""}, {R"({"plus1":true})", "plus1"}}},
        RuleCase{"closed_gate_goes_on_to_later_rules",
                 {{R"({"plus1":true})", "plus1"},
                  {R"({"plus1":true,"duration":9999})", "sub10s"},
                  {R"({"plus1":true,"abs_ts":1000,"first_abs_ts":999})", "plus1"}}},
        RuleCase{"false_goes_on", {{R"({"plus1":false,"abs_ts":1000,"first_abs_ts":1501})", "delay"}}},
        RuleCase{"non_boolean_plus1_leaves_the_gate",
                 {{R"({"plus1":true})", "plus1"},
                  {R"({"plus1":"true"})", ""},
                  {R"({"plus1":1})", ""},
                  {R"({"plus1":null})", ""},
                  {R"({"plus1":true})", ""}}},
        RuleCase{"duration_below_10000_only",
                 {{R"({"duration":9999})", "sub10s"},
                  {R"({"duration":0})", "sub10s"},
                  {R"({"duration":10000})", ""},
                  {R"({"duration":9999.5})", ""},
                  {R"({"duration":-1})", ""},
                  {R"({"duration":"5"})", ""}}},
        RuleCase{"duration_before_timing", {{R"({"duration":1,"abs_ts":1000,"first_abs_ts":999})", "sub10s"}}},
        RuleCase{"timing",
                 {{R"({"abs_ts":1000,"first_abs_ts":1501})", "delay"},
                  {R"({"abs_ts":1000,"first_abs_ts":1500})", ""},
                  {R"({"abs_ts":1000,"first_abs_ts":1000})", ""},
                  {R"({"abs_ts":1000,"first_abs_ts":999})", "ahead"},
                  {R"({"abs_ts":1000,"first_abs_ts":0})", "ahead"},
                  {R"({"abs_ts":1000})", ""},
                  {R"({"first_abs_ts":0})", ""},
                  {R"({"abs_ts":"1000","first_abs_ts":0})", ""},
                  {R"({"abs_ts":1000.0,"first_abs_ts":0})", ""},
                  {R"({"abs_ts":0,"first_abs_ts":1e3})", ""}}},
        RuleCase{"detail_that_is_no_object",
                 {{"null", ""}, {R"("drop")", ""}, {R"([{"drop":"x"}])", ""}, {"{}", ""}, {nullptr, ""}}},
        // only the plus1 rule reads or changes the gate
        RuleCase{"gate_untouched_by_other_lines",
                 {{R"({"plus1":true})", "plus1"},
                  {R"({"plus1":false})", "-", "Other"},
                  {R"({"plus1":false})", "-", "HlsCutTs", false},
                  {nullptr, ""},
                  {R"({"drop":"x","plus1":false})", "drop"},
                  {R"({"plus1":true})", ""}}},
        RuleCase{"event_name_compared_exactly",
                 {{R"({"drop":"x"})", "-", "hlscutts"}, {R"({"drop":"x"})", "-", "HlsCutTs "}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(EventReport, CountsTheLocalDayWithFirstAndLastSegment) {
    // Three of these count: the two edges of the day and the "Play" line at 12:00. The drops one
    // millisecond outside would show up in `dropList` if the window were too wide.
    write("Process", cut(kDayStart - 1, R"({"drop":"before"})") +              //
                         cut(at(0, 0), R"({"b":1,"a":2})") +                       // first
                         cut(at(0, 0), "", "Other") +                              //
                         R"({"category":"Play","event":"HlsCutTs","app":"x","stream":"y","sid":"z","timestamp":)" +
                         std::to_string(at(12, 0)) + "}\n" +                       // its own category is not read
                         cut(at(23, 59, 59, 999)) +                                // last
                         cut(at(23, 59, 59, 999) + 1, R"({"drop":"after"})"));
    auto r = report();
    ASSERT_TRUE(r);
    std::vector<std::string> keys;
    for (const auto& kv : *r) keys.emplace_back(kv.key());
    // The key order is checked on its own because comparing two Boost.JSON objects ignores it.
    EXPECT_EQ(keys, (std::vector<std::string>{"segmentCount", "firstSegment", "lastSegment", "sub10sList", "plus1List",
                                              "dropList", "delayList", "aheadList"}));
    EXPECT_EQ(r->at("segmentCount"), 3u);
    // Serialized text is compared here so that the order of the members, "b" before "a" in the
    // detail, is part of the check.
    EXPECT_EQ(bj::serialize(r->at("firstSegment")),
              fmt::format(R"({{"category":"Process","event":"HlsCutTs","app":"live","stream":"s","timestamp":{},)"
                          R"("sid":null,"detail":{{"b":1,"a":2}}}})",
                          at(0, 0)));
    EXPECT_EQ(r->at("lastSegment"),
              bj::parse(fmt::format(R"({{"category":"Process","event":"HlsCutTs","app":"live","stream":"s",)"
                                    R"("timestamp":{},"sid":null,"detail":null}})",
                                    at(23, 59, 59, 999))));
    for (const auto& name : kLists) EXPECT_TRUE(r->at(name).as_array().empty()) << name;
}

TEST_F(EventReport, ASingleSegmentIsFirstAndLast) {
    write("Process", cut(at(9, 0)));
    auto r = report();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("segmentCount"), 1u);
    EXPECT_EQ(r->at("firstSegment"), r->at("lastSegment"));
    EXPECT_EQ(r->at("firstSegment").at("timestamp"), at(9, 0));
}

TEST_F(EventReport, AnEmptyReportForAFileWithoutSegments) {
    // An existing file without segments still gives a full report, with nulls and empty lists in
    // place of missing keys.
    const auto empty = bj::parse(R"({"segmentCount":0,"firstSegment":null,"lastSegment":null,"sub10sList":[],
        "plus1List":[],"dropList":[],"delayList":[],"aheadList":[]})");
    write("Process", "");
    EXPECT_EQ(report(), empty.as_object());
    // Each line fails for a different reason: another event, the day before, blank, no JSON, a
    // timestamp given as text and a missing app. None of them spoils the report as a whole.
    write("Process", cut(at(9, 0), "", "Other") + cut(kDayStart - 1) + "\n\nnot json\n" +
                         R"({"category":"Process","event":"HlsCutTs","app":"live","stream":"s","timestamp":"5"})" "\n" +
                         R"({"category":"Process","event":"HlsCutTs","stream":"s","timestamp":5})" "\n");
    EXPECT_EQ(report(), empty.as_object());
}

TEST_F(EventReport, CrlfAndAHalfWrittenLastLineReadLikeWholeLines) {
    const std::string lines[] = {cut(at(1, 0), R"({"drop":"x"})"), cut(at(2, 0), R"({"plus1":true})"),
                                 cut(at(3, 0), R"({"duration":1})")};
    // The extra line break makes a blank line between the first two segments.
    write("Process", lines[0] + "\n" + lines[1] + lines[2]);
    const auto lf = report();
    ASSERT_TRUE(lf);
    EXPECT_EQ(lf->at("segmentCount"), 3u);

    std::string crlf;
    // `cut` ends its line with a single "\n", which is taken off before the two-character ending
    // goes on.
    for (const auto& l : lines) crlf += l.substr(0, l.size() - 1) + "\r\n";
    write("Process", crlf);
    EXPECT_EQ(report(), lf);

    // a complete last line without its "\n" counts; a half-written one does not
    const auto last = lines[2].substr(0, lines[2].size() - 1);
    write("Process", lines[0] + lines[1] + last);
    EXPECT_EQ(report(), lf);
    // Fifty characters end inside the object, so the fourth segment does not parse and the report
    // stays at three.
    write("Process", lines[0] + lines[1] + lines[2] + cut(at(4, 0)).substr(0, 50));
    EXPECT_EQ(report(), lf);
}

TEST_F(EventReport, NothingWithoutAReadableFile) {
    write("Process", cut(at(9, 0)));
    // Shows that the good file is found, so that the refusals below come from the arguments.
    ASSERT_TRUE(report());
    // files a traversal or a loose date would reach, so the names alone decide
    tmp_.write("event/live/" + std::string(kDay) + "/Process.txt", cut(at(9, 0)));
    // The directory exists under just this name, yet the report refuses the date; `local_window`
    // by contrast reads "2024abcd" as 1 January.
    tmp_.write("event/live/s/2024abcd/Process.txt", cut(at(9, 0)));
    tmp_.write("event/live/s/2024050/Process.txt", cut(at(9, 0)));
    tmp_.write("event/live/s/" + std::string(kDay) + "/a/b.txt", cut(at(9, 0)));
    // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. One such line costs the whole
    // report, whereas a line that is merely no JSON is skipped.
    write("Bad", "{}\n\xC3\x28\n");

    EXPECT_FALSE(report("20240502"));
    EXPECT_FALSE(report(kDay, "other"));
    EXPECT_FALSE(report(kDay, ".."));
    EXPECT_FALSE(report("2024abcd"));
    EXPECT_FALSE(report("2024050"));
    EXPECT_FALSE(report(kDay, "s", "a/b"));
    EXPECT_FALSE(report(kDay, "s", "Bad"));  // not UTF-8 text
}

}  // namespace event_report_test
