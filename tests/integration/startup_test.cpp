// The real binary's start-up: fatal configurations, listeners, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>

#include "support/curl.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace startup_test {

using zeri::test::OrvaneProcess;
using zeri::test::TempDir;
namespace json = boost::json;

struct Ports {
    std::uint16_t config = zeri::test::free_tcp_port();
    std::uint16_t rest = zeri::test::free_tcp_port();
    std::uint16_t web = zeri::test::free_tcp_port();
    std::uint16_t vod = zeri::test::free_tcp_port();
    std::uint16_t udp = zeri::test::free_udp_port();
};

json::object server_json(const Ports& p) {
    return json::parse(fmt::format(R"({{
        "log_level": "info",
        "engine_server": {{"host": "127.0.0.1", "port": 8080}},
        "config_server": {{"host": "127.0.0.1", "port": {}, "white_ip_list": "127.0.0.1"}},
        "rest_server": {{"host": "127.0.0.1", "port": {}, "white_ip_list": "", "black_ip_list": ""}},
        "web_server": {{"host": "127.0.0.1", "port": {}, "auth": ""}}
    }})", p.config, p.rest, p.web)).as_object();
}

json::object engine_json(const Ports& p) {
    return json::parse(fmt::format(R"({{
        "logger": {{"udp": {{"port": {}}}}},
        "servers": {{"vod": {{"host": "127.0.0.1", "port": {}}}}}
    }})", p.udp, p.vod)).as_object();
}

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct FatalCase {
    const char* name;
    std::function<void(json::object& server, json::object& engine)> edit;
    const char* message;
    bool printed;
    bool logged;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class StartupFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartupFatal, PrintsLogsAndExitsWithStatusOne) {
    const auto& c = GetParam();
    TempDir dir;
    Ports ports;
    auto server = server_json(ports);
    auto engine = engine_json(ports);
    c.edit(server, engine);
    const auto place = [&](const char* rel, const json::object& doc) {
        if (doc.contains("__dir__")) std::filesystem::create_directories(dir.path() / rel);
        else if (!doc.contains("__absent__")) dir.write(rel, json::serialize(doc));
    };
    place("conf/server.json", server);
    place("conf/engine.json", engine);
    OrvaneProcess proc(dir.path());
    auto status = proc.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    auto out = proc.stdout_text();
    // the one printed line holds the message and says that we stop
    const auto at = out.find(c.message);
    if (c.printed) {
        ASSERT_NE(at, std::string::npos) << out;
        const auto line = out.substr(out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1);
        EXPECT_NE(line.substr(0, line.find('\n')).find("exit!"), std::string::npos) << out;
    } else {
        EXPECT_EQ(at, std::string::npos) << out;
    }
    auto err = file_text(dir.path() / "logs/zeri-error.log");
    if (c.logged) {
        auto logged_at = err.find(c.message);
        ASSERT_NE(logged_at, std::string::npos) << err;
        auto line_start = err.rfind('\n', logged_at);
        auto line = err.substr(line_start == std::string::npos ? 0 : line_start + 1, logged_at - (line_start + 1));
        EXPECT_NE(line.find(" - ERROR - zeri - "), std::string::npos) << line;
    }
    else EXPECT_EQ(err.find(c.message), std::string::npos) << err;
}

void absent(json::object& o) { o["__absent__"] = true; }
void directory(json::object& o) { o["__dir__"] = true; }

const FatalCase kFatalCases[] = {
    {"NoServerJson", [](auto& s, auto&) { absent(s); }, "can not read server setting, exit!", true, false},
    {"EngineHostEmpty", [](auto& s, auto&) { s["engine_server"].as_object()["host"] = ""; },
     "the setting of engine server is missing, exit!", true, true},
    {"EnginePortZero", [](auto& s, auto&) { s["engine_server"].as_object()["port"] = 0; },
     "the port of engine server is invalid, exit!", true, true},
    {"ConfigPortZero", [](auto& s, auto&) { s["config_server"] = json::object{{"port", 0}}; },
     "the port of config server is invalid, exit!", true, true},
    {"ConfigMissing", [](auto& s, auto&) { s.erase("config_server"); },
     "the setting of configer server is missing, exit!", true, true},
    {"RestMissing", [](auto& s, auto&) { s.erase("rest_server"); }, "the setting of rest server is missing, exit!",
     true, true},
    {"WebPortZero", [](auto& s, auto&) { s["web_server"].as_object()["port"] = 0; },
     "the port of web server is invalid, exit!", true, true},
    {"ConfigPortAsText", [](auto& s, auto&) { s["config_server"].as_object()["port"] = "8081"; },
     "config server bind 127.0.0.1: fail,maybe the address has already in use,exit!", true, true},
    {"ConfigBarePort", [](auto& s, auto&) { s["config_server"].as_object().erase("host"); },
     "fail,maybe the address has already in use,exit!", true, true},
    {"ServerJsonIsADirectory", [](auto& s, auto&) { directory(s); }, "can not read server setting, exit!", true,
     false},
    {"NoEngineJson", [](auto&, auto& e) { absent(e); },
     "can not find the setting file of engine server, exit! No such file or directory", true, true},
    {"EngineJsonIsADirectory", [](auto&, auto& e) { directory(e); }, "read setting of engine server faild, exit!",
     true, true},
    {"WebTlsNoCert", [](auto& s, auto&) { s["web_server"].as_object()["ssl"] = json::object{{"enable", true}}; },
     "the ssl setting of web server is invalid : can not open the ssl certification file :  , exit!", true, true},
};

INSTANTIATE_TEST_SUITE_P(Table, StartupFatal, ::testing::ValuesIn(kFatalCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StartupFatalMore, ServerJsonNotJson) {
    TempDir dir;
    dir.write("conf/server.json", "{\"log_level\":");
    OrvaneProcess proc(dir.path());
    EXPECT_EQ(proc.wait_exit(), 1);
    EXPECT_EQ(proc.stdout_text(), "the setting of server is invalid, exit!\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

TEST(StartupFatalMore, UnreadableEngineJsonWarnsTheSystemText) {
    TempDir dir;
    Ports ports;
    dir.write("conf/server.json", json::serialize(server_json(ports)));
    std::filesystem::create_directories(dir.path() / "conf/engine.json");
    OrvaneProcess proc(dir.path());
    EXPECT_EQ(proc.wait_exit(), 1);
    const auto err = file_text(dir.path() / "logs/zeri-error.log");
    const auto warn = err.find(" - WARN - zeri - Is a directory\n");
    const auto fail = err.find(" - ERROR - zeri - read setting of engine server faild, exit!\n");
    EXPECT_NE(warn, std::string::npos) << err;
    EXPECT_LT(warn, fail) << err;
}

TEST(StartupFatalMore, EngineJsonNotJsonAndUdpPortTaken) {
    Ports ports;
    {
        TempDir dir;
        dir.write("conf/server.json", json::serialize(server_json(ports)));
        dir.write("conf/engine.json", "not json");
        OrvaneProcess proc(dir.path());
        EXPECT_EQ(proc.wait_exit(), 1);
        EXPECT_NE(file_text(dir.path() / "logs/zeri-error.log").find("the setting of engine server is invalid, exit!"),
                  std::string::npos);
    }
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(ports.udp);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        TempDir dir;
        dir.write("conf/server.json", json::serialize(server_json(ports)));
        dir.write("conf/engine.json", json::serialize(engine_json(ports)));
        OrvaneProcess proc(dir.path());
        EXPECT_EQ(proc.wait_exit(), 1);
        ::close(fd);
        EXPECT_NE(file_text(dir.path() / "logs/zeri-error.log")
                      .find(fmt::format("the udp port is alread used : {},exit!", ports.udp)),
                  std::string::npos);
    }
}

// OpenSSL 3 writes new keys in PKCS #8 ("BEGIN PRIVATE KEY"); the console takes them as it takes
// PKCS #1, and a key that fails stops the start with a line that says why.
TEST(StartupTls, APkcs8KeyServesTheConsoleAndAForeignKeyStopsTheStart) {
    TempDir dir;
    const auto cmd = fmt::format(
        "cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
        "-subj /CN=127.0.0.1 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem",
        dir.path().string());
    ASSERT_EQ(std::system((cmd + " > /dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(file_text(dir.path() / "key.pem").starts_with("-----BEGIN PRIVATE KEY-----"));

    const auto start = [&](const char* key) {
        Ports ports;
        auto server = server_json(ports);
        server["web_server"].as_object()["ssl"] = json::object{{"enable", true},
                                                               {"cert_file", (dir.path() / "cert.pem").string()},
                                                               {"cert_key_file", (dir.path() / key).string()}};
        dir.write("conf/server.json", json::serialize(server));
        dir.write("conf/engine.json", json::serialize(engine_json(ports)));
        return std::make_pair(ports, std::make_unique<OrvaneProcess>(dir.path()));
    };
    {
        auto [ports, proc] = start("key.pem");
        ASSERT_TRUE(proc->wait_port(ports.web)) << proc->stdout_text();
        auto r = zeri::test::curl_perform({.url = fmt::format("https://127.0.0.1:{}/nothing", ports.web)});
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 404);
        ASSERT_TRUE(proc->wait_catching(SIGTERM));
        proc->signal(SIGTERM);
        EXPECT_EQ(proc->wait_exit(), 0);
    }
    {
        auto [ports, proc] = start("other.pem");
        EXPECT_EQ(proc->wait_exit(), 1);
        const auto line = fmt::format("the ssl setting of web server is invalid : the private key does not fit the "
                                      "certificate : {} , exit!",
                                      (dir.path() / "other.pem").string());
        EXPECT_NE(proc->stdout_text().find(line + "\n"), std::string::npos) << proc->stdout_text();
        EXPECT_NE(file_text(dir.path() / "logs/zeri-error.log").find(" - ERROR - zeri - " + line), std::string::npos);
    }
}

TEST(StartupRun, ListenersAnswerAndSigtermStopsCleanly) {
    TempDir dir;
    Ports ports;
    dir.write("conf/server.json", json::serialize(server_json(ports)));
    dir.write("conf/engine.json", json::serialize(engine_json(ports)));
    OrvaneProcess proc(dir.path());
    for (auto port : {ports.config, ports.rest, ports.web, ports.vod}) ASSERT_TRUE(proc.wait_port(port)) << port;

    // unknown routes answer 404 with an empty body on every management server
    for (auto port : {ports.config, ports.rest, ports.web}) {
        auto r = zeri::test::curl_perform({.url = fmt::format("http://127.0.0.1:{}/nothing/here", port)});
        EXPECT_EQ(r.status, 404) << port;
        EXPECT_EQ(r.body, "");
    }
    auto out = proc.stdout_text();
    EXPECT_NE(out.find(fmt::format("config server attempt bind addr :127.0.0.1:{}\n", ports.config)), std::string::npos);
    EXPECT_NE(out.find(fmt::format("vod server attempt bind addr :127.0.0.1:{}\n", ports.vod)), std::string::npos);

    ASSERT_TRUE(proc.wait_catching(SIGTERM));
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(), 0);
}

TEST(StartupRun, VodWithoutPortRunsTheOthers) {
    TempDir dir;
    Ports ports;
    auto engine = engine_json(ports);
    engine["servers"].as_object()["vod"].as_object().erase("port");
    engine["servers"].as_object()["vod"].as_object()["host"] = "0.0.0.0";
    dir.write("conf/server.json", json::serialize(server_json(ports)));
    dir.write("conf/engine.json", json::serialize(engine));
    OrvaneProcess proc(dir.path());
    ASSERT_TRUE(proc.wait_port(ports.config));
    // the vod server comes after the configuration server
    zeri::test::eventually([&] {
        auto text = proc.stdout_text();
        return text.find("vod server attempt bind addr") != std::string::npos &&
               text.find("the tcp port of the vod server") != std::string::npos;
    });
    auto out = proc.stdout_text();
    EXPECT_NE(out.find("the tcp port of the vod server is missing, skip it!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("vod server attempt bind addr :0.0.0.0:\n"), std::string::npos) << out;
    // the warning comes at the last start-up steps
    EXPECT_TRUE(zeri::test::eventually([&] {
        return file_text(dir.path() / "logs/zeri-access.log")
                   .find("vod streaming server bind 0.0.0.0: fail,maybe the address has already in use or incorrect "
                         "setting!") != std::string::npos;
    }));
    ASSERT_TRUE(proc.wait_catching(SIGINT));
    proc.signal(SIGINT);
    EXPECT_EQ(proc.wait_exit(), 0);
}

}  // namespace startup_test
