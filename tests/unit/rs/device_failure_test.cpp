#include <gtest/gtest.h>

#include "rs/device/common.h"
#include "unit/logger/log_fixture.h"

namespace {

std::string failure_message(unsigned code, std::string_view text) {
    return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(text) + "\"}";
}

class DeviceFailureReply : public zeri::logger::testing::LogDirTest {};

// Each step of every route: the reply, and the warning (under the route's target) when one is due.
TEST_F(DeviceFailureReply, EachStepAnswersTheRoutesWords) {
    using zeri::gb28181::Failure;
    using Step = Failure::Step;
    zeri::logger::init_log("info", logs());
    const zeri::rs::device::FailureTexts start{.failed = "start channel fail",
                                               .build_lead = "meet exception when generate invite request",
                                               .send_lead = "meet exception when send invite request",
                                               .no_port = "hasn't a free udp port to receive the stream"};
    const zeri::rs::device::FailureTexts stop{.failed = "close invite session fail,internal error!",
                                              .build_lead = "meet exception when generate bye request",
                                              .send_lead = "meet exception when send bye request",
                                              .no_invitation = "can not find the invite session!"};
    struct Case {
        const zeri::rs::device::FailureTexts& texts;
        Step step;
        unsigned status;
        std::string_view text;
        std::string_view warned;  // "" when nothing is
    };
    const Case cases[] = {
        {start, Step::settings, 500, "start channel fail", ""},
        {start, Step::device, 404, "the device is not exist", ""},
        {start, Step::invitation, 500, "start channel fail", ""},
        {start, Step::port, 500, "hasn't a free udp port to receive the stream", ""},
        {start, Step::build, 500, "start channel fail", "meet exception when generate invite request : why build"},
        {start, Step::send, 500, "start channel fail", "meet exception when send invite request : why send"},
        {stop, Step::invitation, 500, "can not find the invite session!", ""},
        {stop, Step::port, 500, "close invite session fail,internal error!", ""},
        {stop, Step::device, 404, "the device is not exist", ""},
        {stop, Step::send, 500, "close invite session fail,internal error!", "meet exception when send bye request : why send"},
    };
    for (const auto& c : cases) {
        const std::string why = c.step == Step::build ? "why build" : "why send";
        const auto r = zeri::rs::device::failure_reply(Failure{c.step, why}, c.texts, "zeri::rs::channel::probe");
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.body, failure_message(c.status, c.text)) << c.text;
    }
    zeri::logger::shutdown_log();
    const auto lines = zeri::logger::testing::lines_of(access());
    std::vector<std::string> warned;
    for (const auto& c : cases)
        if (!c.warned.empty()) warned.emplace_back(c.warned);
    ASSERT_EQ(lines.size(), warned.size()) << access();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with(warned[i])) << lines[i];
        EXPECT_NE(lines[i].find("WARN"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("zeri::rs::channel::probe"), std::string::npos) << lines[i];
    }
}

}  // namespace
