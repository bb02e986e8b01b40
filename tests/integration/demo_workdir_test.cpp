// The demo working directory that ./run.sh starts in, and the session key it is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/curl.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using zeri::test::message;
using zeri::test::OrvaneProcess;
using zeri::test::TempDir;

std::string slurp(const fs::path& p) {
    // Binary mode keeps the bytes as they are, which the exact comparisons below need. A file that
    // cannot be opened reads as an empty string, and json::parse then throws on it.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// example/ as ./run.sh copies it, with its listeners moved to free ports on 127.0.0.1.
class DemoWorkdir : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(zeri::test::source_dir() / "example", dir_.path(), fs::copy_options::recursive);
        auto server = json::parse(slurp(dir_.path() / "conf/server.json")).as_object();
        for (const char* section : {"config_server", "rest_server", "web_server"}) {
            // A reference into `server`, so both writes below land in the document that is
            // serialized back to conf/server.json.
            auto& s = server[section].as_object();
            s["host"] = "127.0.0.1";
            s["port"] = zeri::test::free_tcp_port();
        }
        // Read back from the edited document, so wait_port() and cs() use the very port written
        // for the server.
        config_ = server["config_server"].as_object()["port"].to_number<std::uint16_t>();
        auto engine = json::parse(slurp(dir_.path() / "conf/engine.json")).as_object();
        engine["logger"].as_object()["udp"].as_object()["port"] = zeri::test::free_udp_port();
        engine["servers"].as_object()["vod"].as_object()["port"] = zeri::test::free_tcp_port();
        dir_.write("conf/server.json", json::serialize(server));
        dir_.write("conf/engine.json", json::serialize(engine));
        // Started only after both edited files are in place, so the process finds the free ports
        // rather than the demo's own.
        proc_ = std::make_unique<OrvaneProcess>(dir_.path());
        // A fatal failure in SetUp keeps the test body from running, so no test sends requests to
        // a server that never listened.
        ASSERT_TRUE(proc_->wait_port(config_)) << proc_->stdout_text();
    }

    // The presence of `body`, not its length, decides on the JSON header: an empty string passed
    // as the body still gets one, while leaving the argument out sends neither.
    zeri::test::CurlResponse cs(std::string method, std::string_view path, std::optional<std::string> body = {}) const {
        zeri::test::CurlRequest req{.method = std::move(method), .url = fmt::format("http://127.0.0.1:{}{}", config_, path)};
        if (body) {
            req.headers.push_back("Content-Type: application/json");
            req.body = std::move(body);
        }
        return zeri::test::curl_perform(req);
    }
    std::string log() const { return slurp(dir_.path() / "logs/zeri-access.log"); }

    // Declared before proc_: members are destroyed in reverse order, so the process object goes
    // before the directory it runs in.
    TempDir dir_;
    std::uint16_t config_ = 0;
    std::unique_ptr<OrvaneProcess> proc_;
};

TEST_F(DemoWorkdir, ContentNodesAndGb28181SettingsWorkFromTheStart) {
    // Has to come before the POST below, which adds the first node; afterwards the count is 1.
    EXPECT_EQ(cs("GET", "/v1/cs/content/nodes").body, R"({"code":200,"list":[]})");
    auto add = cs("POST", "/v1/cs/content/node", R"({"node_name":"media","root_path":"/srv/media"})");
    EXPECT_EQ(add.status, 200) << add.body;
    EXPECT_EQ(json::parse(cs("GET", "/v1/cs/content/nodes").body).at("list").as_array().size(), 1u);

    for (const char* section : {"", "/super"}) {
        auto get = cs("GET", fmt::format("/v1/cs/server/gb28181{}", section));
        ASSERT_EQ(get.status, 200) << section << get.body;
        EXPECT_EQ(json::parse(get.body).at("data").at("enable"), json::value(false)) << section;
        // The body carries sip_debug alone and leaves `enable` out, so neither part is asked to
        // switch on before the log is searched below.
        auto save = cs("POST", fmt::format("/v1/cs/server/gb28181{}", section), R"({"sip_debug":true})");
        EXPECT_EQ(save.body, message(200, "success to save GB28181 setting!")) << section;
    }
    // read at start as a whole, valid configuration with both parts switched off
    const auto text = log();
    EXPECT_EQ(text.find("zeri::gb28181::config"), std::string::npos) << text;
    EXPECT_EQ(text.find("is enabled"), std::string::npos) << text;
}

// The demo holds no session key: the server says so and seals with a key of its own for the run.
TEST_F(DemoWorkdir, ShipsNoSessionKey) {
    // Parses the file in the source tree, not the copy in dir_, which SetUp has rewritten.
    EXPECT_FALSE(json::parse(slurp(zeri::test::source_dir() / "example/conf/server.json"))
                     .at("web_server")
                     .as_object()
                     .contains("session_key"));
    // The log is read once, without waiting, so the warning must already be written when SetUp
    // sees the configuration port open.
    EXPECT_NE(slurp(dir_.path() / "logs/zeri-error.log")
                  .find(" - WARN - zeri - the session key of web server is missing, a random key is used for this run"),
              std::string::npos);
}

// scripts/session-key.sh, as ./run.sh runs it on the copy of example/.
class SessionKeyScript : public ::testing::Test {
protected:
    int run(const fs::path& file) const {
        const auto cmd = fmt::format("'{}' '{}' 2>/dev/null", (zeri::test::source_dir() / "scripts/session-key.sh").string(),
                                     file.string());
        // std::system() returns a wait status, not the exit code: on Linux an exit with 3 comes
        // back as 768, which WEXITSTATUS turns into 3 again. A shell that did not exit normally
        // gives -1, which also counts as a failure in the tests.
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string key_of(const fs::path& file) const {
        // at() throws when the section or the key is missing, so this is called only after a run
        // that succeeded.
        return std::string(json::parse(slurp(file)).at("web_server").at("session_key").as_string());
    }
    TempDir dir_;
};

TEST_F(SessionKeyScript, WritesAFreshPrivateKeyAndKeepsTheRest) {
    const auto file = dir_.path() / "server.json";
    fs::copy_file(zeri::test::source_dir() / "example/conf/server.json", file);
    const auto before = json::parse(slurp(file)).as_object();

    ASSERT_EQ(run(file), 0);
    const auto first = key_of(file);
    // regex_match must cover the whole string: exactly 128 lowercase hex digits, the length of 64
    // bytes.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{128}"))) << first;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto after = json::parse(slurp(file)).as_object();
    after["web_server"].as_object().erase("session_key");
    // Equality of JSON objects ignores the order of keys, so this proves the other values
    // unchanged but says nothing of where the key stands.
    EXPECT_EQ(after, before);

    // a second run replaces the key in its place
    ASSERT_EQ(run(file), 0);
    EXPECT_NE(key_of(file), first);
    // Parsed objects keep the order of the text, so begin() is the section's first key.
    EXPECT_EQ(json::parse(slurp(file)).at("web_server").as_object().begin()->key(), "session_key");
    EXPECT_EQ(fs::directory_iterator(dir_.path())->path(), file);  // no temporary left beside it
}

TEST_F(SessionKeyScript, AFileWithoutWebServerIsLeftAlone) {
    const auto file = dir_.path() / "server.json";
    dir_.write("server.json", R"({"config_server":{"port":1}})");
    EXPECT_NE(run(file), 0);
    // Compared as bytes, so even a rewrite with the same content in another layout would fail.
    EXPECT_EQ(slurp(file), R"({"config_server":{"port":1}})");
    // One entry is server.json itself; a temporary file left by the failed run would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

}  // namespace
