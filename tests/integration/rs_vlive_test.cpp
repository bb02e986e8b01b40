// The REST server's broadcast routes against the real configuration server of the same process:
// one channel's life from creation to deletion, with the bytes of conf/vlive.json checked after
// every request, and the REST texts for each of the configuration server's answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <regex>

#include "core/json.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_vlive_test {

using zeri::test::Orvane;

constexpr const char* kFile = "conf/vlive.json";
const std::string kLater = "checked by the caller";
const std::string kStart = R"({"file_dir":"/srv","rtmp":{"host":"127.0.0.1","port":1935},"channels":[]})";

std::string msg(long code, std::string_view text) { return fmt::format(R"({{"code":{},"message":"{}"}})", code, text); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class BroadcastRoutes : public ::testing::Test {
protected:
    Orvane orvane{{.files = {{kFile, kStart}, {"media/a.ts", "ts"}, {"media/b.mp4", "mp4"}}}};
    std::map<std::string, std::string> names;  // placeholder -> value: {dir}, {ch}, {p1}, ...

    std::string fill(std::string text) const {
        for (const auto& [k, v] : names) text = replace_all(std::move(text), k, v);
        return text;
    }
    std::string file() const { return orvane.read(kFile); }
    // The file with the edit time of a plan (milliseconds) as 0.
    std::string file_without_update() const {
        static const std::regex update(R"re("update": [0-9]+)re");
        return std::regex_replace(file(), update, R"("update": 0)");
    }
    boost::json::value document() const { return boost::json::parse(file()); }

    // One REST request: its status and reply, and the file's bytes afterwards (unchanged when
    // `after` is empty, checked by the caller when it is kLater).
    void step(const std::string& method, const std::string& path, std::optional<std::string> body, long status,
              const std::string& reply, const std::string& after = {}) {
        SCOPED_TRACE(method + " " + fill(path));
        const auto before = file();
        auto r = orvane.rs(method, fill(path), body ? std::optional(fill(*body)) : std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(r.body, zeri::json::compact(boost::json::parse(fill(reply))));
        if (after == kLater) return;
        if (after.empty())
            EXPECT_EQ(file(), before);
        else
            EXPECT_EQ(file_without_update(), zeri::json::pretty(boost::json::parse(fill(after))));
    }
};

TEST_F(BroadcastRoutes, ChannelPlansAndSettingFromCreationToDeletion) {
    names["{dir}"] = (orvane.dir() / "media").string();
    const std::string news = R"({"channel_name":"News","app_name":"live","stream_name":"news","tier":[1,"x"]})";

    // Checks made here: nothing reaches the configuration server, the file stays as it was.
    step("POST", "/v1/vplan/channel/add", "", 400, msg(400, "the request body is invalid!"));
    step("POST", "/v1/vplan/channel/add", "[]", 400, msg(400, "the property channel_name is missing"));
    step("POST", "/v1/vplan/channel/add", R"({"channel_name":"News","app_name":"","stream_name":"news"})", 400,
         msg(400, "the property app_name is missing"));
    step("POST", "/v1/vplan/channel/add", R"({"channel_name":"News","app_name":"live","stream_name":7})", 400,
         msg(400, "the property stream_name is missing"));

    // Created: every key of the request kept in its order, id, enable and plan set there.
    step("POST", "/v1/vplan/channel/add", news, 200, msg(200, "add virtual live broadcast channel success"), kLater);
    names["{ch}"] = std::string(document().at("channels").at(0).at("id").as_string());
    const std::string one_channel =
        R"({"file_dir":"/srv","rtmp":{"host":"127.0.0.1","port":1935},"channels":[{"channel_name":"News","app_name":"live","stream_name":"news","tier":[1,"x"],"id":"{ch}","enable":true,"plan":[]}]})";
    EXPECT_EQ(file(), zeri::json::pretty(boost::json::parse(fill(one_channel))));

    // Both duplicate kinds are "duplicated resource" to the caller.
    step("POST", "/v1/vplan/channel/add", news, 409, msg(409, "duplicated resource"));
    step("POST", "/v1/vplan/channel/add", R"({"channel_name":"Other","app_name":"live","stream_name":"news"})", 409,
         msg(409, "duplicated resource"));
    step("GET", "/v1/vplan/channel/list", std::nullopt, 200,
         R"({"code":200,"list":[{"channel_name":"News","app_name":"live","stream_name":"news","tier":[1,"x"],"id":"{ch}","enable":true,"plan":[],"online_state":false}]})");

    const std::string renamed =
        R"({"file_dir":"/srv","rtmp":{"host":"127.0.0.1","port":1935},"channels":[{"channel_name":"News 2","app_name":"live","stream_name":"news2","tier":[1,"x"],"id":"{ch}","enable":true,"plan":[{plans}]}]})";
    step("PUT", "/v1/vplan/channel/{ch}/edit", R"({"channel_name":"News 2","app_name":"live","stream_name":"news2"})", 200,
         msg(200, "edit broadcast channel success"), replace_all(renamed, "{plans}", ""));

    // The setting.
    step("POST", "/v1/vplan/setting", R"({"path":5})", 400, msg(400, "the property 'path' is missing"));
    step("POST", "/v1/vplan/setting", "{", 400, msg(400, "invalid request!"));
    step("POST", "/v1/vplan/setting", R"({"path":"","other":1})", 200, msg(200, "save setting of virtual broadcast plan success"),
         replace_all(replace_all(renamed, "{plans}", ""), R"("file_dir":"/srv")", R"("file_dir":"")"));
    step("GET", "/v1/vplan/setting", std::nullopt, 200, R"({"code":200,"data":{"path":""}})");
    step("POST", "/v1/vplan/setting", R"({"path":"{dir}"})", 200, msg(200, "save setting of virtual broadcast plan success"),
         replace_all(replace_all(renamed, "{plans}", ""), R"("file_dir":"/srv")", R"("file_dir":"{dir}")"));
    step("GET", "/v1/vplan/setting", std::nullopt, 200, R"({"code":200,"data":{"path":"{dir}"}})");
    const std::string with_plans = replace_all(renamed, R"("file_dir":"/srv")", R"("file_dir":"{dir}")");

    // Plans: our own checks first, then the configuration server's refusals with its own words.
    // It stores a plan without the five keys it turns into `start` and `end`, each gap filled by
    // the last key.
    const auto plan = [](std::string_view from, std::string_view to, std::string_view file = "a.ts",
                         std::string_view dir = "{dir}") {
        return fmt::format(
            R"({{"channel_id":"{{ch}}","start_date":"2030-05-01","start_time":"{}","end_date":"2030-05-01","end_time":"{}","file_dir":"{}","file_name":["{}"],"note":"n"}})",
            from, to, dir, file);
    };
    step("POST", "/v1/vplan/add", "", 400, msg(400, "the request body is invalid!"));
    step("POST", "/v1/vplan/add", replace_all(plan("10:00", "11:00"), "2030-05-01\",\"start_time", "2030-5-1\",\"start_time"),
         400, msg(400, "the property 'start_date' is missing or invalid"));
    step("POST", "/v1/vplan/add", replace_all(plan("10:00", "11:00"), R"(["a.ts"])", "[]"), 400,
         msg(400, "the property file_name is missing"));
    step("POST", "/v1/vplan/add", plan("10:00", "11:00", "a.ts", "{dir}/none"), 409, msg(409, "文件路径不存在"));
    step("POST", "/v1/vplan/add", plan("10:00", "11:00", "c.ts"), 409, msg(409, "文件不存在:c.ts"));
    step("POST", "/v1/vplan/add", replace_all(plan("10:00", "11:00"), "{ch}", "nobody"), 500,
         msg(500, "add virtual live broadcast plan failed,internal error"));

    step("POST", "/v1/vplan/add", plan("10:00", "11:00"), 200, msg(200, "add virtual live broadcast plan success"), kLater);
    names["{p1}"] = std::string(document().at("channels").at(0).at("plan").at(0).at("id").as_string());
    const std::string p1 =
        R"({"note":"n","file_name":["a.ts"],"file_dir":"{dir}","start":{"date":"2030-05-01","time":"10:00"},"end":{"date":"2030-05-01","time":"11:00"},"id":"{p1}"})";
    EXPECT_EQ(file(), zeri::json::pretty(boost::json::parse(fill(replace_all(with_plans, "{plans}", p1)))));

    step("POST", "/v1/vplan/add", plan("08:30", "09:30", "b.mp4"), 200, msg(200, "add virtual live broadcast plan success"),
         kLater);
    names["{p2}"] = std::string(document().at("channels").at(0).at("plan").at(1).at("id").as_string());
    const std::string p2 =
        R"({"note":"n","file_name":["b.mp4"],"file_dir":"{dir}","start":{"date":"2030-05-01","time":"08:30"},"end":{"date":"2030-05-01","time":"09:30"},"id":"{p2}"})";
    EXPECT_EQ(file(), zeri::json::pretty(boost::json::parse(fill(replace_all(with_plans, "{plans}", p1 + "," + p2)))));
    step("POST", "/v1/vplan/add", plan("10:30", "12:00"), 409, msg(409, "播出计划的时间范围有冲突"));

    // Listed by start, whatever the stored order.
    step("GET", "/v1/vplan/list/{ch}", std::nullopt, 200, R"({"code":200,"list":[)" + p2 + "," + p1 + "]}");
    step("GET", "/v1/vplan/list/nobody", std::nullopt, 200, R"({"code":200,"list":[]})");

    // Edit: the checks start at start_date; a conflict comes back in the server's words.
    const auto edit = [](std::string_view from, std::string_view to) {
        return fmt::format(
            R"({{"start_date":"2030-05-01","start_time":"{}","end_date":"2030-05-01","end_time":"{}","file_dir":"{{dir}}","file_name":["b.mp4"]}})",
            from, to);
    };
    step("PUT", "/v1/vplan/channel/{ch}/plan/{p1}/edit", R"({"start_date":"2030-05-01"})", 400,
         msg(400, "the property 'start_time' is missing or invalid"));
    step("PUT", "/v1/vplan/channel/{ch}/plan/{p1}/edit", edit("09:00", "10:30"), 409, msg(409, "播出计划的时间范围有冲突"));
    step("PUT", "/v1/vplan/channel/{ch}/plan/{p1}/edit", edit("12:00", "13:00"), 200, msg(200, "edit broadcast plan success"),
         kLater);
    const std::string p1_edited =
        R"({"file_name":["b.mp4"],"file_dir":"{dir}","id":"{p1}","start":{"date":"2030-05-01","time":"12:00"},"end":{"date":"2030-05-01","time":"13:00"},"update":0})";
    EXPECT_EQ(file_without_update(),
              zeri::json::pretty(boost::json::parse(fill(replace_all(with_plans, "{plans}", p1_edited + "," + p2)))));

    // Stop and start act on `enable` only.
    const std::string two_plans = replace_all(with_plans, "{plans}", p1_edited + "," + p2);
    step("PUT", "/v1/vplan/channel/{ch}/stop", std::nullopt, 200, msg(200, "stop broadcast channel success"),
         replace_all(two_plans, R"("enable":true)", R"("enable":false)"));
    step("PUT", "/v1/vplan/channel/{ch}/start", std::nullopt, 200, msg(200, "start broadcast channel success"),
         replace_all(two_plans, R"("enable":true,)", ""));

    // Delete a plan, then an unknown channel's plan, then the channel.
    step("DELETE", "/v1/vplan/channel/{ch}/plan/{p2}", std::nullopt, 200, msg(200, "delete virtual broadcast plan success"),
         replace_all(replace_all(with_plans, "{plans}", p1_edited), R"("enable":true,)", ""));
    step("DELETE", "/v1/vplan/channel/nobody/plan/{p1}", std::nullopt, 500,
         msg(500, "delete virtual broadcast plan failed,internal error"));
    step("DELETE", "/v1/vplan/channel/{ch}", std::nullopt, 200, msg(200, "delete virtual broadcast channel success"),
         R"({"file_dir":"{dir}","rtmp":{"host":"127.0.0.1","port":1935},"channels":[]})");
    step("GET", "/v1/vplan/channel/list", std::nullopt, 200, R"({"code":200,"list":[]})");
}

// Ids are one path segment at the configuration server, whatever they hold; ids that name
// nothing are the configuration server's 200.
TEST_F(BroadcastRoutes, IdsReachTheConfigurationServerAsOneSegment) {
    step("PUT", "/v1/vplan/channel/a%2F..%2Fb/stop", std::nullopt, 200, msg(200, "stop broadcast channel success"),
         kStart);
    step("PUT", "/v1/vplan/channel/nobody/start", std::nullopt, 200, msg(200, "start broadcast channel success"), kStart);
    // a dot segment would climb to another route there
    step("GET", "/v1/vplan/list/%2E%2E", std::nullopt, 400, msg(400, "invalid request!"));
    step("PUT", "/v1/vplan/channel/x%20y/edit", R"({"channel_name":"A","app_name":"a","stream_name":"s"})", 200,
         msg(200, "edit broadcast channel success"), kStart);

    // The configuration server cannot read the file: each route's own failure text.
    orvane.tmp().write(kFile, "not json");
    step("GET", "/v1/vplan/channel/list", std::nullopt, 500,
         msg(500, "get virtual broadcast channel list failed,internal error"));
    step("GET", "/v1/vplan/setting", std::nullopt, 500,
         msg(500, "get setting of virtual broadcast plan failed,internal error"));
    step("POST", "/v1/vplan/setting", R"({"path":"/x"})", 500,
         msg(500, "save setting of virtual broadcast plan fail,internal error"));
    step("GET", "/v1/vplan/list/x", std::nullopt, 500, msg(500, "get virtual broadcast plan list failed,internal error"));
    step("PUT", "/v1/vplan/channel/x/stop", std::nullopt, 500, msg(500, "stop broadcast channel failed,internal error"));
    step("DELETE", "/v1/vplan/channel/x", std::nullopt, 500, msg(500, "delete virtual broadcast channel failed,internal error"));
}

}  // namespace rs_vlive_test
