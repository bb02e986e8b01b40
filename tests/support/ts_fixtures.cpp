/*
 * Builds test streams in two ways: byte by byte in memory, and by running ffmpeg through the
 * shell. The synthetic path is layered: make_sps writes its fields through BitWriter, while the
 * PAT, PMT and PES builders hand their bytes to packet, which adds the adaptation field and lets
 * raw_packet lay out the 188 bytes. Encoded files, cached by media kind or option string, and log
 * directories sit under the one directory of scratch(). g_mu guards the caches and the log
 * directory counter.
 */
#include "support/ts_fixtures.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "logger/log.h"

namespace fs = std::filesystem;

namespace zeri::test::ts {

// Takes the low n bits of value from bit n - 1 down to bit 0. used_ wraps to 0 when a byte is
// full, so a new byte is added only once there is a bit to put in it, and n = 0 adds nothing.
void BitWriter::bits(std::uint64_t value, unsigned n) {
    for (unsigned k = n; k-- > 0;) {
        if (used_ % 8 == 0) out_.push_back('\0');
        if ((value >> k) & 1) out_.back() = static_cast<char>(out_.back() | (0x80 >> (used_ % 8)));
        used_ = (used_ + 1) % 8;
    }
}

// Writes v + 1 in binary behind as many zeros as it has bits after its leading 1. For v = 3, x is
// 4 and len is 2, giving 00 then 100.
void BitWriter::ue(std::uint32_t v) {
    // 64 bits wide because v + 1 would wrap to 0 for the largest v.
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
}

void BitWriter::se(std::int32_t v) {
    // Positive v takes the odd codes and the rest the even ones: 3 becomes 5, -1 becomes 2, 0
    // stays 0. The product is formed in 64 bits since 2 * v can exceed an int32_t.
    ue(v > 0 ? static_cast<std::uint32_t>(2 * std::int64_t{v} - 1) : static_cast<std::uint32_t>(-2 * std::int64_t{v}));
}

Bytes BitWriter::finish() {
    // The stop bit is written even when the last byte is full, which then adds a whole 0x80 byte.
    // Call this last: the buffer is moved out.
    flag(true);
    while (used_ % 8 != 0) flag(false);
    return std::move(out_);
}

Bytes make_sps(const SpsFields& f) {
    BitWriter w;
    w.ue(0);  // seq_parameter_set_id
    const std::uint8_t p = f.profile_idc;
    // Only these profiles carry the chroma and scaling fields. Writing them for another profile,
    // such as the default 66, would shift every later field for a reader.
    const bool chroma_fields = p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 ||
                               p == 118 || p == 128 || p == 138 || p == 139 || p == 134 || p == 135;
    if (chroma_fields) {
        w.ue(f.chroma_format_idc);
        if (f.chroma_format_idc == 3) w.flag(f.separate_colour_plane);
        // Luma and chroma bit depth minus 8, so 8-bit samples, then the transform bypass flag.
        w.ue(0);
        w.ue(0);
        w.flag(false);
        w.flag(f.scaling_matrix);
        if (f.scaling_matrix) {
            // 4:4:4 has six 8x8 lists instead of two, after the six 4x4 lists that every format
            // has.
            const int lists = f.chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                w.flag(true);
                const int size = i < 6 ? 16 : 64;
                if (i % 2 == 0) {
                    // The scale starts at 8 and runs 11, 10, 9, 12, 11, 10 and so on, rising by 1
                    // every three deltas.
                    for (int j = 0; j < size; ++j) w.se(j % 3 == 0 ? 3 : -1);  // the scale never reaches 0
                } else {
                    // 8 - 8 = 0 ends the deltas, so this list is one code long where its neighbour
                    // has 16 or 64. A reader that always expects the full count loses its place
                    // here.
                    w.se(-8);  // next scale 0: the rest of the list repeats the last one
                }
            }
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(f.poc_type);
    if (f.poc_type == 0) {
        // log2_max_pic_order_cnt_lsb_minus4. Types 0 and 1 each bring their own fields; type 2 has
        // none, so it falls through both branches.
        w.ue(2);
    } else if (f.poc_type == 1) {
        w.flag(false);
        w.se(-3);
        w.se(5);
        // The count must match the offsets that follow, as a reader has no other way to find the
        // end of the loop.
        w.ue(static_cast<std::uint32_t>(f.ref_frame_offsets.size()));
        for (auto o : f.ref_frame_offsets) w.se(o);
    }
    w.ue(1);  // max_num_ref_frames
    w.flag(false);
    // Sizes are stored minus 1, so 20 macroblocks (320 pixels) are written as 19. A size of 0
    // would wrap to 4294967295.
    w.ue(f.width_mbs - 1);
    w.ue(f.height_map_units - 1);
    w.flag(f.frame_mbs_only);
    // mb_adaptive_frame_field_flag exists only when field coding is possible.
    if (!f.frame_mbs_only) w.flag(false);
    w.flag(true);  // direct_8x8_inference_flag
    w.flag(f.crop.has_value());
    if (f.crop)
        for (auto c : *f.crop) w.ue(c);
    w.flag(false);  // vui_parameters_present_flag
    // The braces make a list of four chars, so the zero byte is kept; a string literal would end
    // at it.
    Bytes out{'\x67', static_cast<char>(p), '\0', '\x1e'};
    return out + w.finish();
}

// Bytes of rest past 184 are cut off silently and a shorter rest leaves 0xFF behind it, so the
// result is always 188 bytes. The continuity counter is left at 0.
Bytes raw_packet(std::uint16_t pid, bool start, unsigned adaptation_field_control, std::string_view rest) {
    Bytes p(kPacket, '\xff');
    p[0] = 0x47;
    p[1] = static_cast<char>((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<char>(pid & 0xFF);
    p[3] = static_cast<char>((adaptation_field_control & 3) << 4);
    p.replace(4, std::min(rest.size(), kPacket - 4), rest.substr(0, kPacket - 4));
    return p;
}

Bytes packet(std::uint16_t pid, bool start, std::string_view payload, std::optional<std::uint8_t> adaptation,
             std::uint8_t continuity) {
    Bytes rest;
    if (adaptation) {
        // The length byte does not count itself. With 7, the field takes 8 bytes: length, flags
        // and 6 of stuffing, leaving 176 for the payload. With 0, the length byte stands alone and
        // has no flags.
        rest.push_back(static_cast<char>(*adaptation));
        if (*adaptation > 0) {
            rest.push_back('\0');  // adaptation flags
            rest.append(*adaptation - 1, '\xff');
        }
    }
    rest.append(payload);
    // Checked here because raw_packet would cut the payload without a word.
    if (rest.size() > kPacket - 4) throw std::invalid_argument("payload longer than a packet");
    Bytes p = raw_packet(pid, start, adaptation ? 3 : 1, rest);
    p[3] = static_cast<char>(p[3] | (continuity & 0x0F));
    return p;
}

namespace {
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
    b.push_back(static_cast<char>(v & 0xFF));
}
// The explicit length is needed: without it the view would stop at the first zero and be empty.
constexpr std::string_view kCrc{"\0\0\0\0", 4};  // not checked by the readers
}  // namespace

Bytes pat_packet(std::uint16_t pmt_pid) {
    Bytes s{'\0', '\0'};  // pointer field, table_id
    // The section length counts what follows it: 5 header bytes, 4 for the program and 4 of CRC.
    // 0xB000 sets the syntax and reserved bits above it.
    put16(s, 0xB000 | 13);
    put16(s, 1);  // transport_stream_id
    s += "\xc1";
    s += '\0';
    s += '\0';
    put16(s, 1);  // program_number
    put16(s, 0xE000 | pmt_pid);
    return packet(0, true, s.append(kCrc));
}

Bytes pmt_packet(const std::vector<PmtEntry>& streams, std::uint16_t pmt_pid) {
    Bytes entries;
    for (const auto& e : streams) {
        entries.push_back(static_cast<char>(e.stream_type));
        put16(entries, 0xE000 | e.pid);
        put16(entries, 0xF000 | e.es_info_length);
        entries.append(e.es_info_length, '\0');
    }
    Bytes s{'\0', '\x02'};
    // 9 fixed bytes, the entries and the CRC: one stream without descriptors gives 9 + 5 + 4 = 18.
    // The whole section must fit one packet, so entries beyond 167 bytes make packet throw.
    put16(s, 0xB000 | static_cast<unsigned>(9 + entries.size() + 4));
    put16(s, 1);
    s += "\xc1";
    s += '\0';
    s += '\0';
    // The first stream carries the PCR; 0x1FFF means that there is none.
    put16(s, 0xE000 | (streams.empty() ? 0x1FFF : streams.front().pid));
    put16(s, 0xF000);  // program_info_length 0
    return packet(pmt_pid, true, s.append(entries).append(kCrc));
}

namespace {
// Splits a 33-bit time into 3, 15 and 15 bits, each group closed by a marker bit of 1. With prefix
// 2, 90000 becomes 21 00 05 BF 21 in hex.
void put_time(Bytes& b, unsigned prefix, std::uint64_t t) {
    b.push_back(static_cast<char>((prefix << 4) | ((t >> 29) & 0x0E) | 1));
    b.push_back(static_cast<char>((t >> 22) & 0xFF));
    b.push_back(static_cast<char>(((t >> 14) & 0xFE) | 1));
    b.push_back(static_cast<char>((t >> 7) & 0xFF));
    b.push_back(static_cast<char>(((t << 1) & 0xFE) | 1));
}
}  // namespace

Bytes pes_header(std::uint8_t stream_id, std::optional<std::uint64_t> pts, std::optional<std::uint64_t> dts,
                 std::uint16_t packet_length) {
    Bytes b{'\0', '\0', '\x01', static_cast<char>(stream_id)};
    put16(b, packet_length);
    b += '\x80';
    // A DTS without a PTS is left out, here as in the header length and the times below, since the
    // format has no such combination.
    b += static_cast<char>(pts ? (dts ? 0xC0 : 0x80) : 0x00);
    b += static_cast<char>(pts ? (dts ? 10 : 5) : 0);
    if (pts) put_time(b, dts ? 3 : 2, *pts);
    if (pts && dts) put_time(b, 1, *dts);
    return b;
}

Bytes video_start(std::uint64_t pts, std::uint16_t pid, std::string_view data) {
    return packet(pid, true, pes_header(0xE0, pts) + Bytes(data));
}

Bytes filler(std::uint16_t pid) { return packet(pid, false, ""); }

Bytes spaced_video(const std::vector<std::uint64_t>& pts, std::size_t spacing, std::size_t total_packets) {
    Bytes out = pat_packet() + pmt_packet({{0x1B, kVideoPid}});
    out.reserve(total_packets * kPacket);
    const Bytes fill = filler();
    for (std::size_t i = 2; i < total_packets; ++i) {
        // With a spacing of 10, start packets fall at 2, 12, 22 and so on; once the PTS list runs
        // out, filler takes their place. spacing must not be 0.
        const std::size_t k = (i - 2) / spacing;
        if ((i - 2) % spacing == 0 && k < pts.size())
            out += video_start(pts[k]);
        else
            out += fill;
    }
    return out;
}

std::vector<std::uint64_t> pts_steps(std::uint64_t first, std::uint64_t step, std::size_t count) {
    std::vector<std::uint64_t> out;
    for (std::size_t k = 0; k < count; ++k) out.push_back(first + k * step);
    return out;
}

namespace {

struct Scratch {
    fs::path dir;
    Scratch() {
        // mkdtemp writes the final name over the X's, so the template has to be a mutable string.
        std::string tmpl = (fs::temp_directory_path() / "orvane-ts-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary directory");
        dir = tmpl;
    }
    ~Scratch() {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::mutex g_mu;

}  // namespace

const fs::path& scratch() {
    static Scratch s;
    return s.dir;
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // A command that did not exit by itself, for instance one killed by a signal, counts as 128,
    // so callers that test for 0 see a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// A file that cannot be opened reads as empty, so LogCapture::text gives "" for a log that was
// never created.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

LogCapture::LogCapture() {
    static int counter = 0;
    {
        std::lock_guard lock(g_mu);
        dir_ = scratch() / ("logs_" + std::to_string(counter++));
    }
    logger::init_log("info", dir_);
}

LogCapture::~LogCapture() {
    // Logging stops before its directory is removed.
    logger::shutdown_log();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string LogCapture::text(std::string_view file) const { return read_file(dir_ / file); }

fs::path ffmpeg_ts(Media kind) {
    static std::map<Media, fs::path> made;
    // Held through the encoding, so a second caller for the same kind waits for the finished file.
    // A failure throws before the entry is stored, and the next call tries again.
    std::lock_guard lock(g_mu);
    if (auto it = made.find(kind); it != made.end()) return it->second;
    const char* name = "";
    std::string inputs;
    std::string codecs;
    switch (kind) {
        case Media::VideoAudio:
            name = "video_audio.ts";
            inputs = "-f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440:sample_rate=16000 -t 2";
            codecs = "-c:v libx264 -g 10 -c:a aac -ac 1";
            break;
        case Media::VideoOnly:
            name = "video_only.ts";
            inputs = "-f lavfi -i testsrc=size=160x120:rate=10 -t 2";
            codecs = "-c:v libx264 -g 10";
            break;
        case Media::AudioOnly:
            name = "audio_only.ts";
            inputs = "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 2";
            codecs = "-c:a aac -ac 1";
            break;
        case Media::LongVideoAudio:
            name = "long_video_audio.ts";
            inputs = "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000 -t 12";
            // -bf 2 is needed because the ultrafast preset turns B-frames off.
            codecs = "-c:v libx264 -g 25 -bf 2 -c:a aac -ac 1";
            break;
        case Media::HevcAudio:
            name = "hevc_audio.ts";
            inputs = "-f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440:sample_rate=16000 -t 2";
            codecs = "-c:v libx265 -x265-params log-level=error -g 10 -c:a aac -ac 1";
            break;
    }
    const fs::path out = scratch() / name;
    const std::string cmd = "ffmpeg -nostdin -v error -y " + inputs + " -preset ultrafast -pix_fmt yuv420p " + codecs +
                            " -f mpegts " + out.string();
    if (shell(cmd) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
    made[kind] = out;
    return out;
}

namespace {
// The first unit of type 7 after a start code, up to the next start code.
std::optional<Bytes> sps_of(const Bytes& stream) {
    for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
        // The low five bits hold the unit type, so 0x67 gives 7. A 4-byte start code matches from
        // its second zero.
        if (stream.compare(i, 3, std::string("\0\0\1", 3)) != 0 || (stream[i + 3] & 0x1F) != 7) continue;
        const std::size_t end = stream.find(std::string("\0\0\1", 3), i + 3);
        Bytes sps = stream.substr(i + 3, end == std::string::npos ? std::string::npos : end - i - 3);
        while (!sps.empty() && sps.back() == '\0') sps.pop_back();  // the zero of a 4-byte start code
        return sps;
    }
    return std::nullopt;
}
}  // namespace

std::optional<Bytes> ffmpeg_sps(const std::string& options) {
    static std::map<std::string, fs::path> made;
    fs::path out;
    {
        std::lock_guard lock(g_mu);
        // Entries are never erased, so the map's size gives each new option string an unused file
        // name.
        auto [it, fresh] = made.try_emplace(options, scratch() / ("sps_" + std::to_string(made.size()) + ".h264"));
        out = it->second;
        // An entry alone does not prove that the encoder succeeded, hence the file check; without
        // a file the command runs again, outside the lock.
        if (!fresh && fs::exists(out)) return sps_of(read_file(out));
    }
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=rate=1 -frames:v 1 -c:v libx264 "
                            "-preset ultrafast " + options + " -f h264 " + out.string();
    if (shell(cmd) != 0) return std::nullopt;
    return sps_of(read_file(out));
}

}  // namespace zeri::test::ts
