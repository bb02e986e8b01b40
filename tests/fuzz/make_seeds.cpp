// Writes the seeds that cannot be kept as hand-written text: compressed bodies, HTTP/2 frames,
// sealed session cookies, MP4 boxes. Made by the compression libraries, nghttp2, our own sealer
// and the tests' box writer at test time, into <dir>/<target>/.
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>

#include "app_fixture.h"
#include "net/session_seal.h"
#include "support/compress.h"
#include "support/mp4_boxes.h"

using namespace zeri;
namespace fs = std::filesystem;

namespace {

fs::path g_dir;

void seed(std::string_view target, std::string_view name, std::string_view bytes) {
    const fs::path p = g_dir / target / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::string kJson = R"({"app":"live","stream":"s1","remote_ip":"10.0.0.1","args":{"k":"v"}})";

void body_decode_seeds() {
    const std::string text = kJson + "\n" + kJson;
    seed("body_decode", "gzip", "gzip\n" + test::gzip_bytes(text));
    seed("body_decode", "gzip_two_members", "x-gzip\n" + test::gzip_bytes("one ") + test::gzip_bytes("two"));
    seed("body_decode", "deflate", "deflate\n" + test::deflate_bytes(text));
    seed("body_decode", "raw_deflate", "deflate\n" + test::raw_deflate_bytes(text));
    seed("body_decode", "br", "br\n" + test::brotli_bytes(text));
    seed("body_decode", "zstd", "zstd\n" + test::zstd_bytes(text));
    seed("body_decode", "stacked", "gzip, br, zstd\n" + test::zstd_bytes(test::brotli_bytes(test::gzip_bytes(text))));
    seed("body_decode", "zeros", "gzip\n" + test::gzip_bytes(std::string(300 * 1024, '\0')));
}

// A client session that records what it sends.
class H2Client {
public:
    H2Client() {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_client_new(&s_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() { nghttp2_session_del(s_); }

    std::int32_t request(std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body = {}) {
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : headers)
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        if (body) {
            bodies_.push_back(std::move(*body));
            provider.source.ptr = &bodies_.back();
            provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                        std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
                auto* rest = static_cast<std::string*>(src->ptr);
                const std::size_t n = std::min(length, rest->size());
                std::copy_n(rest->data(), n, buf);
                rest->erase(0, n);
                if (rest->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
                return static_cast<ssize_t>(n);
            };
        }
        return nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    }
    nghttp2_session* session() { return s_; }

    std::string bytes() {
        std::string out;
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(s_, &data);
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.starts_with(NGHTTP2_CLIENT_MAGIC)) out.insert(0, NGHTTP2_CLIENT_MAGIC);
        return out;
    }

private:
    nghttp2_session* s_ = nullptr;
    std::list<std::string> bodies_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers head(std::string method, std::string path, Headers more = {}) {
    Headers h{{":method", std::move(method)}, {":scheme", "http"}, {":authority", "fuzz"}, {":path", std::move(path)}};
    h.insert(h.end(), more.begin(), more.end());
    return h;
}

void h2_seeds(const std::string& cookie) {
    {
        H2Client c;
        c.request(head("GET", "/apps/live/streams/s1?x=1"));
        c.request(head("GET", "/static/sub/a%20b.css"));
        c.request(head("HEAD", "/static/index.html"));
        seed("h2", "gets", c.bytes());
    }
    {
        H2Client c;
        c.request(head("POST", "/push", {{"content-type", "application/json"}}), kJson);
        c.request(head("POST", "/json", {{"content-type", "application/json"}, {"content-encoding", "gzip"}}),
                  test::gzip_bytes(kJson));
        c.request(head("POST", "/small/x", {{"content-length", "100"}}), std::string(100, 'x'));
        seed("h2", "posts", c.bytes());
    }
    {
        H2Client c;
        c.request(head("GET", "/login?user=admin"));
        c.request(head("GET", "/whoami", {{"cookie", "a=1"}, {"cookie", "id=" + cookie}, {"x-yield", "1"}}));
        c.request(head("GET", "/reply?status=204&x-h=v&file=1&offset=3"));
        c.request(head("GET", "/reply?throw=boom"));
        seed("h2", "session_and_replies", c.bytes());
    }
    {
        H2Client c;
        const auto id = c.request(head("POST", "/upload", {{"content-type", "multipart/form-data; boundary=b"}}),
                                  "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nxyz\r\n--b--");
        const std::uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        nghttp2_submit_ping(c.session(), NGHTTP2_FLAG_NONE, ping);
        nghttp2_submit_window_update(c.session(), NGHTTP2_FLAG_NONE, 0, 1000);
        nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        nghttp2_submit_goaway(c.session(), NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        seed("h2", "control_frames", c.bytes());
    }
}

void session_seeds() {
    const auto key = [] {
        net::SessionKey k{};
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
        return k;
    }();
    seed("session_cookie", "sealed", net::seal_session({{"user", "admin"}, {"lang", "zh"}}, key));
    seed("session_cookie", "state", std::string("user\0admin\0lang\0\xe4\xb8\xad", 20));
}

void http1_seeds(const std::string& cookie) {
    seed("http1_request", "session",
         "GET /whoami HTTP/1.1\r\nHost: fuzz\r\nCookie: a=1; id=" + cookie + "; b=\"2\"\r\n\r\n");
    const std::string gz = test::gzip_bytes(kJson);
    seed("http1_request", "gzip_push",
         "POST /push HTTP/1.1\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(gz.size()) + "\r\n\r\n" + gz);
}

// Small MP4 files of each shape the reader knows, whole and as bare moov payloads.
void mp4_seeds() {
    namespace box = test::mp4;
    const auto video = [](std::uint32_t n, std::uint32_t gop) { return box::simple_track("vide", n, 4, 30, 40, 512, gop); };
    const auto audio = [](std::uint32_t n) {
        auto t = box::simple_track("soun", n, 5, 12, 2000, 1024, 0);
        t.timescale = 44100;
        return t;
    };
    auto bframes = video(24, 6);
    bframes.ctts = {{1, 1024}, {2, 0}, {21, 512}};
    auto negative = video(12, 4);
    negative.ctts = {{3, -512}, {9, 512}};
    negative.ctts_version = 1;
    auto wide = video(12, 4);
    wide.co64 = true;
    auto v1 = video(12, 4);
    v1.mdhd_version = 1;
    v1.timescale = 1'000'000'000;
    auto he = audio(10);
    he.entry = box::mp4a_entry(1, 44100, box::esds(0x40, box::he_aac_config(22050, 1), true));
    auto runs = box::simple_track("vide", 20, 8, 10, 100, 1, 1);
    runs.stsc = {{1, 8}, {3, 4}};
    runs.chunk_offsets = {100, 180, 260};
    auto hint = box::simple_track("hint", 3, 3, 10, 0, 1, 0);
    hint.entry = box::box("rtp ", std::string(20, '\0'));

    const std::pair<const char*, std::string> moovs[] = {
        {"av", box::moov({box::trak(video(24, 6)), box::trak(audio(20))})},
        {"bframes", box::moov({box::trak(bframes), box::trak(audio(20))})},
        {"negative_cts", box::moov({box::trak(negative)})},
        {"co64", box::moov({box::trak(wide), box::trak(he)})},
        {"mdhd_v1", box::moov({box::trak(v1)})},
        {"stsc_runs", box::moov({box::trak(runs)})},
        {"hint_between", box::moov({box::trak(video(8, 4)), box::trak(hint), box::trak(audio(6))})},
        {"audio_only", box::moov({box::trak(audio(9))})},
    };
    for (const auto& [name, moov] : moovs) {
        seed("mp4_meta", std::string(name) + ".mp4", box::mp4_file(moov, std::string(64, '\0')));
        seed("mp4_meta", std::string(name) + ".moov", moov.substr(8));
    }
    seed("mp4_meta", "moov_first.mp4", box::mp4_file(moovs[0].second, std::string(64, '\0'), true));
    seed("mp4_meta", "large_mdat.mp4",
         box::box("ftyp", "isom") + box::large_box("mdat", std::string(100, '\0')) + moovs[1].second);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    fuzz::fuzz_app();  // sets the fixture's session key
    const std::string cookie = net::seal_session({{"user", "admin"}}, net::session_key());
    body_decode_seeds();
    h2_seeds(cookie);
    session_seeds();
    http1_seeds(cookie);
    mp4_seeds();
    return 0;
}
