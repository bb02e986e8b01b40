// Writes the seeds that cannot be kept as hand-written text: compressed bodies, HTTP/2 frames,
// sealed session cookies, MP4 boxes, SPS units, TS files, RTMP chunk streams and AMF0 values.
// Made by the compression libraries, nghttp2, our own sealer, the tests' box writer, their TS
// fixtures and our RTMP writers at test time, into <dir>/<target>/.
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>

#include "app_fixture.h"
#include "net/session_seal.h"
#include "rtmp/amf0.h"
#include "rtmp/commands.h"
#include "support/compress.h"
#include "support/ts_fixtures.h"
#include "ts_input.h"
#include "support/mp4_boxes.h"
#include "support/ps_feed.h"
#include "support/rtmp_chunks.h"

using namespace zeri;
namespace fs = std::filesystem;

namespace {

// Root of all output. main() sets it from its argument before the first seed() call, which builds
// every path from it.
fs::path g_dir;

// Writes one seed to g_dir/target/name, making the directories on the way. An existing file of
// that name is replaced, so two seeds of one target need different names. Binary mode and the
// explicit size keep zero bytes and line ends as given.
void seed(std::string_view target, std::string_view name, std::string_view bytes) {
    const fs::path p = g_dir / target / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Shared by the body_decode, h2 and http1_request seeds, so a change here changes the seeds of all
// three.
const std::string kJson = R"({"app":"live","stream":"s1","remote_ip":"10.0.0.1","args":{"k":"v"}})";

// Each seed is a list of codings, a newline and the coded body. Only the first newline separates
// them; compressed bytes may hold more.
void body_decode_seeds() {
    const std::string text = kJson + "\n" + kJson;
    seed("body_decode", "gzip", "gzip\n" + test::gzip_bytes(text));
    // A gzip body may be several members back to back, which decode to one text, here "one two". A
    // decoder that stops at the end of the first member would return only "one ".
    seed("body_decode", "gzip_two_members", "x-gzip\n" + test::gzip_bytes("one ") + test::gzip_bytes("two"));
    seed("body_decode", "deflate", "deflate\n" + test::deflate_bytes(text));
    // The name deflate officially means the zlib wrapper around the data, but some senders leave
    // the wrapper out. This seed and the one before it give both forms under the same name.
    seed("body_decode", "raw_deflate", "deflate\n" + test::raw_deflate_bytes(text));
    seed("body_decode", "br", "br\n" + test::brotli_bytes(text));
    seed("body_decode", "zstd", "zstd\n" + test::zstd_bytes(text));
    // Codings are listed in the order they were applied: gzip is innermost and zstd outermost, so
    // decoding goes through the list from right to left.
    seed("body_decode", "stacked", "gzip, br, zstd\n" + test::zstd_bytes(test::brotli_bytes(test::gzip_bytes(text))));
    // 300 * 1024 = 307200 equal bytes pack into a tiny body, so the output grows far beyond the
    // input, which exercises limits on the decoded size.
    seed("body_decode", "zeros", "gzip\n" + test::gzip_bytes(std::string(300 * 1024, '\0')));
}

// A client session that records what it sends.
class H2Client {
public:
    // The callbacks object stays empty because output is fetched with nghttp2_session_mem_send()
    // and nothing is ever received. The session keeps its own copy of the callbacks, so they can
    // be deleted at once. SETTINGS is queued first because a client's connection must begin with
    // it.
    H2Client() {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_client_new(&s_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() { nghttp2_session_del(s_); }

    // Queues a request and returns its stream id, or a negative nghttp2 error. Nothing is
    // serialised until bytes() runs. The headers come by value because nghttp2_nv wants non-const
    // pointers; with NGHTTP2_NV_FLAG_NONE the library copies names and values, so they need not
    // outlive this call.
    std::int32_t request(std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body = {}) {
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : headers)
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        if (body) {
            // The provider keeps a pointer to the stored string and is read only later, in
            // bytes(), so the body must move out of the parameter into the object first.
            bodies_.push_back(std::move(*body));
            provider.source.ptr = &bodies_.back();
            provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                        std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
                // Consumes the stored body from its front: a body of 100 bytes goes out in one
                // call when length allows it, leaves the string empty and sets EOF in that same
                // call. An empty body gives 0 bytes with EOF, which still ends the stream.
                auto* rest = static_cast<std::string*>(src->ptr);
                const std::size_t n = std::min(length, rest->size());
                std::copy_n(rest->data(), n, buf);
                rest->erase(0, n);
                if (rest->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
                return static_cast<ssize_t>(n);
            };
        }
        // Without a provider the HEADERS frame itself ends the stream; with one, DATA frames
        // follow.
        return nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    }
    nghttp2_session* session() { return s_; }

    // Drains everything queued so far. Each pointer from nghttp2_session_mem_send() is valid only
    // until the next call, so the bytes are copied at once; 0 means nothing is left and a negative
    // value is an error, and both end the loop. No server answers here to open the flow control
    // window, so bodies on one connection must stay within the initial 65535 bytes in total.
    std::string bytes() {
        std::string out;
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(s_, &data);
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        // The preface is added only if the library has not already written it, so the result
        // starts with it exactly once.
        if (!out.starts_with(NGHTTP2_CLIENT_MAGIC)) out.insert(0, NGHTTP2_CLIENT_MAGIC);
        return out;
    }

private:
    nghttp2_session* s_ = nullptr;
    // A list, because provider.source.ptr points at its elements: adding another body must not
    // move the earlier ones, as a vector could.
    std::list<std::string> bodies_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// HTTP/2 requires the pseudo-headers, those starting with a colon, before all ordinary fields, so
// the extra headers are appended after them.
Headers head(std::string method, std::string path, Headers more = {}) {
    Headers h{{":method", std::move(method)}, {":scheme", "http"}, {":authority", "fuzz"}, {":path", std::move(path)}};
    h.insert(h.end(), more.begin(), more.end());
    return h;
}

// Every block uses a client of its own, so each seed is a complete connection with its own
// preface, SETTINGS and header compression state. The cookie must be sealed with the fixture's
// session key to be accepted.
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
        // The declared content-length matches the 100 bytes of the body; a mismatch would make the
        // request malformed.
        c.request(head("POST", "/small/x", {{"content-length", "100"}}), std::string(100, 'x'));
        seed("h2", "posts", c.bytes());
    }
    {
        H2Client c;
        c.request(head("GET", "/login?user=admin"));
        // HTTP/2 lets a client split its cookies over several fields, which the receiver joins
        // with "; ". The session id is in the second field, so it is found only if both are taken
        // into account.
        c.request(head("GET", "/whoami", {{"cookie", "a=1"}, {"cookie", "id=" + cookie}, {"x-yield", "1"}}));
        c.request(head("GET", "/reply?status=204&x-h=v&file=1&offset=3"));
        c.request(head("GET", "/reply?throw=boom"));
        seed("h2", "session_and_replies", c.bytes());
    }
    {
        H2Client c;
        // The id is kept because the reset further down has to name this stream.
        const auto id = c.request(head("POST", "/upload", {{"content-type", "multipart/form-data; boundary=b"}}),
                                  "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nxyz\r\n--b--");
        const std::uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // These calls only queue frames, and the library picks their order on the wire when
        // bytes() drains it. Stream 0 in the window update means the whole connection.
        nghttp2_submit_ping(c.session(), NGHTTP2_FLAG_NONE, ping);
        nghttp2_submit_window_update(c.session(), NGHTTP2_FLAG_NONE, 0, 1000);
        nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        nghttp2_submit_goaway(c.session(), NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        seed("h2", "control_frames", c.bytes());
    }
}

void session_seeds() {
    // A fixed key whose byte i has the value i, built here rather than taken from
    // net::session_key(), so this seed does not depend on the fixture.
    const auto key = [] {
        net::SessionKey k{};
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
        return k;
    }();
    seed("session_cookie", "sealed", net::seal_session({{"user", "admin"}, {"lang", "zh"}}, key));
    // The length is explicit because the text holds zero bytes. The parts take 5 + 6 + 5 + 3 = 19
    // bytes, and the 20th is the literal's own terminator, so the last value ends in a zero like
    // the others.
    seed("session_cookie", "state", std::string("user\0admin\0lang\0\xe4\xb8\xad", 20));
}

// The session id stands between two other cookies, one of them quoted, so the reader has to pick
// it out of the list.
void http1_seeds(const std::string& cookie) {
    seed("http1_request", "session",
         "GET /whoami HTTP/1.1\r\nHost: fuzz\r\nCookie: a=1; id=" + cookie + "; b=\"2\"\r\n\r\n");
    // Kept in a variable because Content-Length counts the compressed bytes. If it were larger
    // than the body, read_request() in the http1_request target would refuse the input before any
    // handler saw it.
    const std::string gz = test::gzip_bytes(kJson);
    seed("http1_request", "gzip_push",
         "POST /push HTTP/1.1\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(gz.size()) + "\r\n\r\n" + gz);
}

namespace fx = test::ts;

// Sizes are in macroblocks of 16 pixels: 80 by 45 is 1280x720. For interlaced layouts a map unit
// is two macroblocks high.
fx::SpsFields sps_fields(std::uint8_t profile, std::uint32_t width_mbs, std::uint32_t height_map_units) {
    fx::SpsFields f;
    f.profile_idc = profile;
    f.width_mbs = width_mbs;
    f.height_map_units = height_map_units;
    return f;
}

// Each layout turns on a different optional part of the SPS. sps_seeds() names its files by
// position, so a new layout belongs at the end if the existing names are to stay.
std::vector<fx::SpsFields> sps_layouts() {
    std::vector<fx::SpsFields> out{sps_fields(66, 80, 45), sps_fields(100, 120, 68), sps_fields(100, 120, 34),
                                   sps_fields(77, 80, 45), sps_fields(100, 20, 15), sps_fields(244, 11, 9),
                                   sps_fields(44, 120, 68)};
    // 68 * 16 = 1088 lines; with 4:2:0 chroma a crop of 4 counts units of 2 lines, which leaves
    // 1080.
    out[1].crop = {0, 0, 0, 4};
    // With field coding allowed, 34 map units are 68 macroblock rows, again 1088 lines. The crop
    // unit doubles to 4 lines, so a crop of 2 removes the same 8 lines.
    out[2].frame_mbs_only = false;
    out[2].crop = {0, 0, 0, 2};
    out[3].poc_type = 1;
    // Picture order type 1 is the one that carries this list. The values are signed and of varying
    // code length, hence a negative and a large one.
    out[3].ref_frame_offsets = {1, -2, 300};
    out[4].scaling_matrix = true;
    out[5].chroma_format_idc = 3;
    // This flag is present in an SPS only when chroma_format_idc is 3. With separate planes the
    // crop counts single pixels, so 176x144 less 1 + 2 columns and 3 + 4 rows is 173x137.
    out[5].separate_colour_plane = true;
    out[5].poc_type = 2;
    out[5].crop = {1, 2, 3, 4};
    out[6].chroma_format_idc = 3;  // twelve scaling lists
    out[6].scaling_matrix = true;
    out[6].crop = {0, 1, 0, 1};
    return out;
}

void sps_seeds() {
    int k = 0;
    // The leading byte tells the two kinds of input apart: 1 before a finished SPS, 0 before the
    // field values below.
    for (const auto& f : sps_layouts()) seed("sps", "sps_" + std::to_string(k++), "\x01" + fx::make_sps(f));
    // Fields: the provider takes its numbers from the end, its flags and lists from the front.
    seed("sps", "fields_high", std::string("\x00\x03\x01\x01\x00\x02", 6) + std::string(24, '\x5a'));
    seed("sps", "fields_cycle", std::string("\x00\x01\x00\x00\x01", 5) + std::string(40, '\x07'));
}

// The length is given because the literal begins with zero bytes and would otherwise make an empty
// string.
std::string start_code() { return std::string("\0\0\0\x01", 4); }

// One access unit of H.264: delimiter, SPS, PPS, SEI and an IDR slice.
std::string access_unit(const fx::SpsFields& f) {
    return start_code() + "\x09\xf0" + start_code() + fx::make_sps(f) + start_code() + "\x68\xce\x38\x80" +
           start_code() + "\x06\x05\x01\x00\x80" + start_code() + "\x65\x88\x84\x00\x33\xff";
}
// An ADTS frame: AAC LC, 44100 Hz, two channels.
std::string adts_frame() { return std::string("\xff\xf1\x50\x80\x02\x1f\xfc\x21\x10\x04\x60\x8c\x1c", 13); }

void ts_meta_seeds() {
    const fx::SpsFields size = sps_fields(66, 10, 8);
    const auto pat = fx::pat_packet();
    // Stream type 0x1B is H.264 and 0x0F is AAC in ADTS.
    const auto pmt = fx::pmt_packet({{0x1B, fx::kVideoPid}, {0x0F, fx::kAudioPid}});
    const auto video = fx::video_start(90000, fx::kVideoPid, access_unit(size));
    const auto audio = fx::packet(fx::kAudioPid, true, fx::pes_header(0xC0, 90000) + adts_frame());
    const auto more_video = fx::packet(fx::kVideoPid, false, "\x11\x22\x33");
    const auto more_audio = fx::packet(fx::kAudioPid, false, adts_frame());
    // The second start of each stream gives a reader a time difference to work with: 93600 - 90000
    // = 3600 ticks of the 90 kHz clock, or 40 ms, for video, and 2000 ticks for audio.
    const std::string av = pat + pmt + video + more_video + audio + more_audio + fx::video_start(93600) +
                           fx::packet(fx::kAudioPid, true, fx::pes_header(0xC0, 92000) + adts_frame());
    seed("ts_meta", "video_audio", av);
    // 100 bytes are less than a packet of 188, so the stream ends inside its last packet, with 88
    // bytes of it left.
    seed("ts_meta", "cut_short", av.substr(0, av.size() - 100));
    seed("ts_meta", "psi_only", pat + pmt + fx::video_start(0));
    // The table declares HEVC (0x24) while the video packets still carry the H.264 access unit, so
    // the declared type and the content disagree.
    seed("ts_meta", "hevc_aac",
         pat + fx::pmt_packet({{0x24, fx::kVideoPid}, {0x0F, fx::kAudioPid}}) + video + audio + fx::video_start(3600) +
             fx::packet(fx::kAudioPid, true, fx::pes_header(0xC0, 92000) + adts_frame()));
    seed("ts_meta", "es_info_two_videos",
         pat + fx::pmt_packet({{0x1B, 0x200, 6}, {0x0F, fx::kAudioPid, 2}, {0x24, fx::kVideoPid, 0}}) + video +
             fx::video_start(3600));
    seed("ts_meta", "adaptation_fields",
         pat + pmt + fx::packet(fx::kVideoPid, true, fx::pes_header(0xE0, 90000, 86400) + access_unit(size).substr(0, 60), 7) +
             fx::packet(fx::kVideoPid, false, "\x44", 170) + fx::packet(fx::kVideoPid, true, fx::pes_header(0xE0, 93600), 0));
    std::string damaged = av;
    // Offset 3 * kPacket is the first byte of the fourth packet. Its sync byte 'G' (0x47) becomes
    // 'H', while the packets on both sides keep theirs.
    damaged[3 * fx::kPacket] = 'G' + 1;
    seed("ts_meta", "damaged", damaged);
    // The conversion's demultiplexer: the first byte cuts the stream into two files.
    seed("ts_demux", "video_audio", "\x03" + av);
    seed("ts_demux", "adaptation_fields",
         "\x00" + pat + pmt + fx::packet(fx::kVideoPid, true, fx::pes_header(0xE0, 90000, 86400) + access_unit(size), 7) +
             fx::packet(fx::kVideoPid, false, "\x44", 170) + fx::video_start(93600, fx::kVideoPid, access_unit(size)));
    // substr() applies to the file before the selector byte is put in front, so the seed holds 188
    // * 120 = 22560 bytes of stream, which is 120 whole packets. A shorter file is taken entire.
    seed("ts_demux", "recorded", "\x05" + fx::read_file(fx::ffmpeg_ts(fx::Media::VideoAudio)).substr(0, 188 * 120));
    seed("ts_demux", "b_frames", "\x07" + fx::read_file(fx::ffmpeg_ts(fx::Media::LongVideoAudio)).substr(0, 188 * 120));
}

void ts_segments_seeds() {
    namespace st = fuzz::ts_stream;
    // n equal events of kind 0: each is a start packet followed by gap others, so a gap of 9 means
    // a start every 10 packets.
    const auto every = [](std::uint16_t gap, std::uint16_t step, std::size_t n) {
        return std::vector<st::Event>(n, st::Event{0, gap, step});
    };
    // 25 frames a second, a start packet every 10 packets: the target hit exactly, and not.
    seed("ts_segments", "exact", st::encode({.pace = 20, .target_ms = 400}, every(9, 225, 300)));
    seed("ts_segments", "not_exact", st::encode({.pace = 20, .target_ms = 400}, every(9, 226, 300)));
    // The defaults over 30000 packets.
    seed("ts_segments", "defaults", st::encode({}, every(99, 225, 300)));
    // Fewer packets a second after the first cut: the next cut's guess lies past the end.
    auto slowing = every(9, 225, 251);
    // The step grows tenfold at the same gap: 10 packets now cover 400 ms instead of 40, so the
    // rate falls from 250 packets a second to 25.
    for (int k = 0; k < 100; ++k) slowing.push_back({0, 9, 2250});
    seed("ts_segments", "slowing_down", st::encode({}, slowing));
    auto jump = every(9, 225, 200);
    // Replaces one event in the middle, so the regular steps before and after it stay in place.
    jump[100] = {4, 9, 3600};
    seed("ts_segments", "jump", st::encode({.pace = 50, .target_ms = 1000}, jump));
    auto back = every(9, 225, 200);
    back[60] = {5, 9, 20000};
    back[61] = {6, 3, 0};
    back[120] = {7, 9, 0x4000};
    back[150] = {6, 9, 0xC000 | 7};
    seed("ts_segments", "back_and_odd", st::encode({.pace = 30, .target_ms = 800, .tail = 5, .partial = 100}, back));
    auto damaged = every(9, 225, 100);
    damaged[70] = {7, 9, 0};
    seed("ts_segments", "damaged", st::encode({.pace = 10, .target_ms = 400}, damaged));
    // A raw file: pace 4, target 200 ms, PID 0x100, first packet 2.
    seed("ts_segments", "raw",
         std::string("\x01\x00\x04\x00\x00\x00\xc8\x01\x00\x00\x02", 11) +
             fx::spaced_video(fx::pts_steps(90000, 3600, 7), 3, 21));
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
    // The run counts must add up to the track's samples: 1 + 2 + 21 = 24. The same holds for the
    // track below, 3 + 9 = 12.
    bframes.ctts = {{1, 1024}, {2, 0}, {21, 512}};
    auto negative = video(12, 4);
    negative.ctts = {{3, -512}, {9, 512}};
    // Composition offsets are signed only in version 1 of the box; version 0 would read -512 as a
    // huge positive number.
    negative.ctts_version = 1;
    auto wide = video(12, 4);
    wide.co64 = true;
    auto v1 = video(12, 4);
    // Version 1 of mdhd holds 64-bit times. At a timescale of 1'000'000'000 a 32-bit duration
    // would run out after about 4.3 seconds.
    v1.mdhd_version = 1;
    v1.timescale = 1'000'000'000;
    auto he = audio(10);
    // HE-AAC names its core rate in the configuration, 22050, and plays at twice that, the 44100
    // of the sample entry. A reader that takes only one of them sees a different rate.
    he.entry = box::mp4a_entry(1, 44100, box::esds(0x40, box::he_aac_config(22050, 1), true));
    auto runs = box::simple_track("vide", 20, 8, 10, 100, 1, 1);
    // Each entry holds from its first chunk until the next entry: chunks 1 and 2 have 8 samples
    // and chunk 3 has 4, which gives 8 + 8 + 4 = 20. The offsets are 80 apart, 8 samples of 10
    // bytes.
    runs.stsc = {{1, 8}, {3, 4}};
    runs.chunk_offsets = {100, 180, 260};
    // A track that is neither video nor audio. The hint_between file puts it between the two, so
    // that tracks cannot be told apart by position.
    auto hint = box::simple_track("hint", 3, 3, 10, 0, 1, 0);
    hint.entry = box::box("rtp ", std::string(20, '\0'));
    // MP3 as ffmpeg writes it: frames of one size, told once.
    auto mp3 = audio(10);
    // Object type 0x6B is MPEG-1 audio, which needs no decoder configuration, hence the nullopt.
    mp3.entry = box::mp4a_entry(2, 48000, box::esds(0x6B, std::nullopt));
    mp3.one_size = true;
    // Edit lists as ffmpeg writes them (the video from its first presentation time, the audio
    // after the encoder's delay), with an empty edit, in version 1, and of a form left aside.
    auto edited_video = bframes;
    // The edit starts at media time 1024, the composition offset of the first sample of bframes,
    // so playback begins at zero.
    edited_video.edits = {{1000, 1024}};
    auto edited_audio = audio(20);
    // A media time of -1 marks an empty edit, a pause of 200 before the sound. The next edit skips
    // 1024 ticks, one AAC frame.
    edited_audio.edits = {{200, -1}, {1000, 1024}};
    edited_audio.elst_version = 1;
    auto other_edits = video(12, 4);
    other_edits.edits = {{100, 0}, {100, 512, 2}};

    const std::pair<const char*, std::string> moovs[] = {
        {"av", box::moov({box::trak(video(24, 6)), box::trak(audio(20))})},
        {"bframes", box::moov({box::trak(bframes), box::trak(audio(20))})},
        {"negative_cts", box::moov({box::trak(negative)})},
        {"co64", box::moov({box::trak(wide), box::trak(he)})},
        {"mdhd_v1", box::moov({box::trak(v1)})},
        {"stsc_runs", box::moov({box::trak(runs)})},
        {"hint_between", box::moov({box::trak(video(8, 4)), box::trak(hint), box::trak(audio(6))})},
        {"audio_only", box::moov({box::trak(audio(9))})},
        {"mp3_one_size", box::moov({box::trak(video(12, 4)), box::trak(mp3)})},
        {"edit_lists", box::moov({box::trak(edited_video), box::trak(edited_audio)})},
        {"other_edits", box::moov({box::trak(other_edits), box::trak(audio(6))})},
    };
    for (const auto& [name, moov] : moovs) {
        seed("mp4_meta", std::string(name) + ".mp4", box::mp4_file(moov, std::string(64, '\0')));
        // The first 8 bytes are the box header, four of size and four of type; what remains is the
        // payload alone.
        seed("mp4_meta", std::string(name) + ".moov", moov.substr(8));
        // The publishers' sample lists take the moov payload after a selector byte of 6.
        seed("file_media", std::string(name) + ".moov", "\x06" + moov.substr(8));
    }
    // The fixed indexes rely on the order of the table: 0 is "av" and, in the next seed, 1 is
    // "bframes".
    seed("mp4_meta", "moov_first.mp4", box::mp4_file(moovs[0].second, std::string(64, '\0'), true));
    seed("mp4_meta", "large_mdat.mp4",
         box::box("ftyp", "isom") + box::large_box("mdat", std::string(100, '\0')) + moovs[1].second);
}

// A view into the buffer, not a copy. The temporaries passed below live until the end of the full
// expression, by which time seed() has written them.
std::string_view as_text(const rtmp::Buffer& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A server's answers as they come: at 128, raised chunk sizes, long and high chunk streams,
// extended timestamps, an Abort; and the AMF0 bodies of its commands alone.
void rtmp_seeds() {
    using rtmp::Message;
    {
        test::ChunkWriter w;
        rtmp::Buffer out;
        for (const auto& m : {test::window_ack_size_message(5000000), test::set_peer_bandwidth_message(5000000),
                              test::connect_result(), test::create_stream_result(),
                              test::on_status("NetStream.Publish.Start")})
            w.write(m, out);
        seed("rtmp_chunks", "publish_answers", as_text(out));
    }
    {
        test::ChunkWriter w;
        rtmp::Buffer out;
        // 700 bytes of description push the body over the default chunk size of 128, so the
        // message has to be split and joined again.
        w.write(test::connect_result("NetConnection.Connect.Success", std::string(700, 'd')), out);
        w.write(test::set_chunk_size_message(61), out);
        // Chunk stream 300 is past 63 and needs the two-byte basic header. The timestamp is above
        // 0xFFFFFF, so it goes into the extended field.
        w.write(Message{300, 20, 1, 0x1000005, test::on_status("NetStream.Publish.BadName", "error").body}, out);
        // 70000 % 65599 + 2 = 4403, which is above 319 and so needs the three-byte basic header.
        w.write(Message{70000 % 65599 + 2, 9, 1, 40, rtmp::Buffer(150, 7)}, out);
        w.write(Message{6, 9, 1, 80, rtmp::Buffer(150, 8)}, out);
        w.write(Message{6, 9, 1, 120, rtmp::Buffer(150, 9)}, out);
        // This timestamp lies 16 below the 32-bit wrap, while the message before it on chunk
        // stream 6 was at 120.
        w.write(Message{6, 8, 1, 0xFFFFFFF0, rtmp::Buffer(20, 1)}, out);
        seed("rtmp_chunks", "long_and_extended", as_text(out));
    }
    {
        // Sets the chunk size to 2, then sends 2 of the 4 bytes of an audio message on chunk
        // stream 4. The Abort for stream 4 is itself split by the new size, with its second half
        // behind C2. The final one-byte message must then start afresh and not complete the
        // dropped one.
        rtmp::Buffer out = test::hex("02 000000 000004 01 00000000 00000002 | 04 000000 000004 08 01000000 AAAA"
                                     "| 02 000000 000004 02 00000000 0000 | C2 0004 | 04 000000 000001 08 01000000 BB");
        seed("rtmp_chunks", "abort", as_text(out));
    }
    const rtmp::Buffer publisher = rtmp::Connection{.host = "127.0.0.1", .app = "live", .port = 1935}.make_chunk();
    seed("rtmp_chunks", "connect", as_text(publisher));
    seed("rtmp_chunks", "video",
         as_text(rtmp::make_chunk_for_first_frame(rtmp::kVideoMessages, rtmp::Buffer(5000, 3), 0)));

    seed("amf0", "connect_result", as_text(test::connect_result().body));
    seed("amf0", "on_status", as_text(test::on_status("NetStream.Publish.Start", "status", "go").body));
    rtmp::Buffer meta = rtmp::SetDataFrame({{"width", 160}, {"stereo", true}, {"encoder", "Orvane"}}).make_chunk();
    // Skips the chunk header, 1 byte of basic header and 11 of message header, so that only the
    // AMF0 values remain.
    seed("amf0", "metadata", as_text(rtmp::Buffer(meta.begin() + 12, meta.end())));
    // The array after marker 08 announces 9 members but holds one before its end marker, so a
    // reader has to go by the marker and not the count.
    seed("amf0", "every_kind",
         as_text(test::hex("00 3FF8000000000000 01 01 02 0003 'abc' 0C 00000002 'hi' 0F 00000000 05 06 0D 07 0102"
                           "0B 4059000000000000 FFC4 08 00000009 0001 'a' 01 00 000009 0A 00000002 05 03 000009"
                           "10 0003 'Cls' 0001 'k' 05 000009")));
}

// Datagrams as the receiver's dump writes them: each behind its length in two bytes.
void ps_seeds() {
    namespace ps = test::ps;
    const ps::Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1E, 0xAB, 0xCD};
    const ps::Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    ps::Stream stream;
    stream.width = 160;
    stream.height = 120;
    for (int i = 0; i < 4; ++i) {
        ps::Bytes au = i == 0 ? sps : ps::Bytes{};
        if (i == 0) au.insert(au.end(), pps.begin(), pps.end());
        // The first picture is an IDR slice (0x65) behind its SPS and PPS; the later ones are
        // ordinary slices (0x41), so decoding can start only at the first.
        au.insert(au.end(), {0, 0, 1, static_cast<std::uint8_t>(i == 0 ? 0x65 : 0x41), 0x88});
        au.insert(au.end(), 300, static_cast<std::uint8_t>(i));
        stream.video.push_back({au, 90000 + 3600u * i, i == 0});
    }
    for (int i = 0; i < 6; ++i) {
        // The header states the frame length, here 2 * 8 + 3 = 19, so the 7 header bytes must be
        // followed by exactly 12.
        ps::Bytes frame = {0xFF, 0xF1, 0x50, 0x40, 0x02, 0x7F, 0xFC};  // 19 bytes, mono 44100
        frame.insert(frame.end(), 12, static_cast<std::uint8_t>(i));
        // 1024 samples at 44100 Hz last about 2090 ticks of the 90 kHz clock.
        stream.audio.push_back({frame, 90000 + 2090u * i});
    }
    auto dump = [](const std::vector<ps::Pack>& packs, std::size_t mtu) {
        std::string out;
        std::uint16_t seq = 0;
        for (const auto& p : packs)
            for (const auto& d : ps::rtp_packets(p.bytes, 100000001, seq, static_cast<std::uint32_t>(p.pts), mtu)) {
                // The length is written high byte first: a datagram of 1400 bytes gets 05 78. Two
                // bytes limit a datagram to 65535.
                out.push_back(static_cast<char>(d.size() >> 8));
                out.push_back(static_cast<char>(d.size()));
                out.append(d.begin(), d.end());
            }
        return out;
    };
    seed("ps_demux", "camera", dump(ps::make_packs(stream, {.stuffing = 3}), 1400));
    // With 100 bytes to a PES packet each access unit of more than 300 bytes takes at least four,
    // so frames must be put together across packets.
    seed("ps_demux", "small_datagrams", dump(ps::make_packs(stream, {.max_pes_payload = 100}), 200));
    // Only the declared stream types change; the payload is still the H.264 and AAC built above.
    seed("ps_demux", "h265_g711", dump(ps::make_packs(stream, {.video_type = 0x24, .audio_type = 0x90}), 1400));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    fuzz::fuzz_app();  // sets the fixture's session key
    // Has to follow fuzz_app(), which sets the key read here. The h2 and http1_request targets run
    // on the same fixture, so they can open this cookie.
    const std::string cookie = net::seal_session({{"user", "admin"}}, net::session_key());
    body_decode_seeds();
    h2_seeds(cookie);
    session_seeds();
    http1_seeds(cookie);
    sps_seeds();
    ts_meta_seeds();
    ts_segments_seeds();
    mp4_seeds();
    rtmp_seeds();
    ps_seeds();
    return 0;
}
