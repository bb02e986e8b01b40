// TLS for the console: PEM loading, its failure messages, and serving over it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "logger/log.h"
#include "net/app.h"
#include "net/tls.h"
#include "support/curl.h"
#include "support/process.h"

namespace {

using namespace zeri;
using test::CurlRequest;
using test::TestServer;

// Checks serving over TLS with PEM files made on the spot, and that unusable certificate and key
// pairs are turned down with the expected error. A shell script run once for the suite fills a
// shared temporary directory, and a test goes no further than SetUp if that script failed. The
// tests then either start a server and reach it with curl or the openssl client, or hand file
// pairs to the loader and compare its result, error text and log lines. Broken or combined files
// are derived from the generated ones by the tests that need them.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Certificates made once per run by the openssl CLI: a root CA, an intermediate CA and a leaf
// for 127.0.0.1 signed by the intermediate; the leaf's key in PKCS #1 and PKCS #8 (plain and
// encrypted), and an EC key in PKCS #8.
class NetTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        // "set -e" ends the script at the first failing command, so its exit status speaks for all
        // the steps. The extension files come first because the signing steps read them: CA:TRUE
        // lets the intermediate vouch for the leaf, and the IP entry lets a client verify
        // 127.0.0.1.
        dir_->write("make.sh", R"sh(set -e
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > leaf.ext
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 2 -subj /CN=TestRoot
openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj /CN=TestInter
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -out inter.pem -days 2 -extfile ca.ext
openssl req -newkey rsa:2048 -nodes -keyout leaf8.pem -out leaf.csr -subj /CN=127.0.0.1
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext
openssl rsa -in leaf8.pem -traditional -out leaf1.pem
openssl rsa -in root.key -traditional -out other1.pem
openssl pkcs8 -topk8 -in leaf8.pem -v2 aes-256-cbc -passout pass:secret -out leaf8enc.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec8.pem
cat leaf.pem inter.pem > chain.pem
mkdir adir
)sh");
        // The script uses relative names, so it must run inside the temporary directory; its
        // output is kept for SetUp to show on failure.
        const std::string cmd = "cd '" + dir_->path().string() + "' && bash make.sh > openssl.log 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so a broken
        // openssl run is reported as such and not as odd TLS errors.
        ASSERT_TRUE(ok_) << slurp(dir_->path() / "openssl.log");
    }
    static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
    static void write(const std::string& name, const std::string& text) { dir_->write(name, text); }

    // Static because GoogleTest makes a new fixture object for each test, while the generated
    // files have to last until TearDownTestSuite.
    static test::TempDir* dir_;
    static bool ok_;
};
test::TempDir* NetTls::dir_ = nullptr;
bool NetTls::ok_ = false;

// The reply carries the HTTP version as a number, so a test can see which protocol was spoken:
// HTTP/1.1 gives "hello over 11".
net::AppFactory hello_app() {
    return [] {
        net::App app;
        app.router.add(net::GET, "/hello", [](net::Request& req) -> net::Task<net::Response> {
            co_return net::reply_text(200, "hello over " + std::to_string(req.http_version));
        });
        return app;
    };
}

TEST_F(NetTls, ServesHttp11WithTheWholeChain) {
    TestServer srv(hello_app(), TestServer::small_settings(), net::TlsConfig{path("chain.pem"), path("leaf1.pem")});
    EXPECT_TRUE(srv.url("/").starts_with("https://127.0.0.1:"));
    CurlRequest req;
    req.url = srv.url("/hello");
    // Only the root is trusted: verification passes only when the intermediate is sent too.
    req.verify_tls = true;
    req.ca_file = path("root.pem");
    auto r = test::curl_perform(req);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello over 11");

    // Two requests on one TLS connection.
    test::CurlSession session;
    // Verification was settled above; from here on only the reuse of the connection counts.
    req.verify_tls = false;
    auto a = session.perform(req);
    auto b = session.perform(req);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(b.status, 200);
    // No new connection for the second request: the first one was kept open, TLS handshake
    // included.
    EXPECT_EQ(b.new_connections, 0);

    // Plain HTTP on the TLS port gets nothing useful.
    auto plain = test::curl_perform(CurlRequest{.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/hello"});
    EXPECT_NE(plain.status, 200);
}

// leaf.pem lacks the intermediate, so a client that knows only the root cannot link the leaf to
// it.
TEST_F(NetTls, LeafAloneFailsVerificationThroughTheRoot) {
    TestServer srv(hello_app(), TestServer::small_settings(), net::TlsConfig{path("leaf.pem"), path("leaf1.pem")});
    auto r = test::curl_perform(CurlRequest{.url = srv.url("/hello"), .verify_tls = true, .ca_file = path("root.pem")});
    EXPECT_FALSE(r.ok());
    // The same server answers a client that does not verify, which pins the failure above on the
    // missing intermediate.
    auto k = test::curl_perform(CurlRequest{.url = srv.url("/hello")});
    EXPECT_EQ(k.status, 200) << k.error;
}

TEST_F(NetTls, AlpnOffersH2ThenHttp11) {
    TestServer srv(hello_app(), TestServer::small_settings(), net::TlsConfig{path("chain.pem"), path("leaf1.pem")});
    // Returns what s_client prints for one handshake. Reading from /dev/null gives it end of input
    // at once, so it does not wait for typing. If popen fails the text is empty, and the searches
    // below then fail the test.
    auto alpn = [&](const std::string& offer, const std::string& version) {
        std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(srv.port()) + " -alpn " + offer +
                          " " + version + " < /dev/null 2>&1";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    };
    // The client lists http/1.1 first and still gets h2: the server's order of preference decides.
    EXPECT_NE(alpn("http/1.1,h2", "-tls1_3").find("ALPN protocol: h2"), std::string::npos);
    EXPECT_NE(alpn("http/1.1", "-tls1_2").find("ALPN protocol: http/1.1"), std::string::npos);
    std::string none = alpn("spdy/3", "-tls1_2");
    EXPECT_NE(none.find("No ALPN negotiated"), std::string::npos) << none;
}

TEST_F(NetTls, KeyChoiceAndRefusals) {
    const std::string leaf_key = slurp(path("leaf1.pem"));
    // The root CA's key: a valid RSA key, but not the one in the leaf certificate.
    const std::string other_key = slurp(path("other1.pem"));
    const std::string pkcs8 = slurp(path("leaf8.pem"));
    const std::string other_pkcs8 = slurp(path("root.key"));
    const std::string encrypted = slurp(path("leaf8enc.pem"));
    write("right_first.pem", "junk before\n" + pkcs8 + other_key);
    write("other_first.pem", other_key + leaf_key);
    write("other8_first.pem", other_pkcs8 + leaf_key);
    write("encrypted_first.pem", encrypted + leaf_key);
    // Unlike the encrypted block, an EC key is not passed over: it counts as the first key, and
    // the fitting RSA key after it does not help.
    write("ec_first.pem", slurp(path("ec8.pem")) + leaf_key);
    write("empty.pem", "");
    struct Case {
        const char* cert;
        const char* key;
        bool ok;
    };
    const Case cases[] = {
        {"chain.pem", "leaf1.pem", true},
        {"chain.pem", "right_first.pem", true},   // the first key block, others ignored
        {"chain.pem", "other_first.pem", false},  // first block does not fit the certificate
        {"chain.pem", "leaf8.pem", true},         // PKCS #8, as `openssl req -newkey` writes it
        {"chain.pem", "other8_first.pem", false},
        {"chain.pem", "encrypted_first.pem", true},  // an encrypted key is no key of ours: skipped
        {"chain.pem", "leaf8enc.pem", false},
        {"chain.pem", "ec_first.pem", false},     // an RSA certificate's key is RSA
        {"chain.pem", "empty.pem", false},
        {"chain.pem", "other1.pem", false},
        {"empty.pem", "leaf1.pem", false},        // no certificate
        {"inter.pem", "leaf1.pem", false},        // chain without the key's certificate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " + " + c.key);
        auto ctx = net::load_tls_context({path(c.cert), path(c.key)});
        EXPECT_EQ(ctx.has_value(), c.ok) << (ctx ? "" : ctx.error());
        // The same pair must also decide whether a server can be bound at all. Port 0 lets the
        // system pick a free port.
        auto srv = net::HttpServer::bind("127.0.0.1:0", hello_app(), {}, net::TlsConfig{path(c.cert), path(c.key)});
        EXPECT_EQ(srv.has_value(), c.ok);
    }
}

// The four failure messages, logged at error level with the target "zeri".
TEST_F(NetTls, FailureMessagesAreLogged) {
    const std::string cert = slurp(path("chain.pem"));
    const std::string key = slurp(path("leaf1.pem"));
    std::string bad_cert = cert;
    // The position after the first newline is the start of the body, so the BEGIN line stays
    // intact and the block is recognised but cannot be decoded.
    bad_cert.insert(bad_cert.find('\n') + 1, "!!!!\n");  // not base64 inside the block
    std::string bad_key = key;
    bad_key.insert(bad_key.find('\n') + 1, "****\n");
    write("bad_cert.pem", bad_cert);
    write("bad_key.pem", bad_key);
    // Cuts at the first END line, which is the leaf's, so the intermediate after it is gone as
    // well.
    write("cut_cert.pem", cert.substr(0, cert.find("-----END")));  // a block without its end line
    struct Case {
        std::string cert;
        std::string key;
        std::string message;  // empty: a failure without a message
    };
    // A directory can be opened but not read, hence "failed read" where a missing file gives "can
    // not open". The last two keys are readable but unusable, and that failure has no message.
    const std::vector<Case> cases = {
        {path("missing.pem"), path("leaf1.pem"), "can not open the ssl certification file : " + path("missing.pem")},
        {path("adir"), path("leaf1.pem"), "failed read the ssl certification : " + path("adir")},
        {path("bad_cert.pem"), path("leaf1.pem"), "failed read the ssl certification : " + path("bad_cert.pem")},
        {path("cut_cert.pem"), path("leaf1.pem"), "failed read the ssl certification : " + path("cut_cert.pem")},
        {path("chain.pem"), path("missing.pem"), "can not open the ssl private key : " + path("missing.pem")},
        {path("chain.pem"), path("adir"), "failed read the ssl private key : " + path("adir")},
        {path("chain.pem"), path("bad_key.pem"), "failed read the ssl private key : " + path("bad_key.pem")},
        {path("chain.pem"), path("leaf8enc.pem"), ""},
        {path("chain.pem"), path("ec8.pem"), ""},
    };
    const auto logs = dir_->path() / "logs";
    std::filesystem::create_directories(logs);
    // Logging must be up before the loader runs, as the lines read back below come from these
    // calls.
    logger::init_log("info", logs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " + " + c.key);
        auto ctx = net::load_tls_context({c.cert, c.key});
        ASSERT_FALSE(ctx.has_value());
        if (!c.message.empty()) {
            EXPECT_EQ(ctx.error(), c.message);
        }
    }
    // Shut down before the file is read back, so the logger is finished with it.
    logger::shutdown_log();
    std::vector<std::string> lines;
    std::ifstream in(logs / "zeri-error.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (!c.message.empty()) expected.push_back(" - ERROR - zeri - " + c.message);
    // Equal counts also prove that the two failures without a message left no line in the error
    // log.
    ASSERT_EQ(lines.size(), expected.size());
    // Lines must come in the order of the cases. Only their ends are compared, which leaves open
    // what the logger puts before the level.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
}

}  // namespace
