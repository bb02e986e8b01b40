// A device as the gateway sees it, for tests and benchmarks: an MPEG-2 program stream packed the
// way GB28181 cameras pack it (one pack per picture, system header and stream map in front of key
// frames, audio frames as PES of their own), cut into RTP packets and sent over UDP. The streams
// come from ffmpeg-made H.264 and ADTS files.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeri::test::ps {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

struct VideoFrame {
    Bytes annexb;  // the picture's NAL units with 4-byte start codes
    std::uint64_t pts = 0;  // 90 kHz
    bool key = false;
};
struct AudioFrame {
    Bytes adts;  // one frame with its ADTS header
    std::uint64_t pts = 0;
};
struct Stream {
    std::vector<VideoFrame> video;
    std::vector<AudioFrame> audio;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// NAL units of an Annex B stream (no start codes).
std::vector<View> nal_units(View annexb);
// Pictures of an Annex B stream: parameter sets and SEI go with the picture after them; a slice
// whose first_mb_in_slice is 0 begins a picture.
std::vector<Bytes> access_units(View annexb);
// Whole ADTS frames, headers kept.
std::vector<Bytes> adts_frames(View adts);
// Video at `fps` and AAC at `sample_rate` from the two files, both starting at `start` (90 kHz;
// not 0, which a PES would not tell from "no time").
Stream load_stream(const std::filesystem::path& h264, const std::filesystem::path& aac, unsigned fps,
                   unsigned sample_rate, std::uint16_t width, std::uint16_t height, std::uint64_t start = 90000);

// The picture of the fixture files: by default small and with one key frame. With a bitrate, a
// camera's: its picture is detailed noise that stands still over a moving pattern, so key frames
// are large and the others small.
struct FixtureVideo {
    std::uint16_t width = 160;
    std::uint16_t height = 120;
    unsigned key_interval = 250;
    unsigned kbps = 0;  // 0: the encoder's default quality
};
// ffmpeg-made seconds of H.264 (25 fps, no B-frames, parameter sets in front of every key frame)
// and mono AAC at 44100 Hz, written as stream.h264 and stream.aac into `dir`. False when ffmpeg
// failed.
bool make_fixture_files(const std::filesystem::path& dir, double seconds = 2.0, const FixtureVideo& video = {});
// Those files loaded as a stream, made once per test process.
const Stream& fixture_stream();

struct PackOptions {
    std::uint8_t stuffing = 0;            // pack_stuffing_length, 0 to 7
    bool headers_on_key = true;           // system header and stream map in front of key frames
    std::uint8_t video_type = 0x1B;       // stream type in the map
    std::uint8_t audio_type = 0x0F;
    bool audio = true;
    std::size_t max_pes_payload = 65000;  // bigger pictures go out as several PES
};

Bytes pack_header(std::uint64_t scr, std::uint8_t stuffing = 0);
Bytes system_header();
Bytes program_stream_map(std::uint8_t video_type, std::uint8_t audio_type, std::uint16_t width, std::uint16_t height);
Bytes pes(std::uint8_t stream_id, View data, std::optional<std::uint64_t> pts, std::optional<std::uint64_t> dts = {});

struct Pack {
    Bytes bytes;
    std::uint64_t pts = 0;  // the picture's
    bool key = false;       // the picture is a key frame
};
// One pack per picture, with the audio frames due before the next picture.
std::vector<Pack> make_packs(const Stream& stream, const PackOptions& options = {});

// RTP packets of one pack: payloads of at most `mtu` bytes, payload type 96, the marker on the last.
std::vector<Bytes> rtp_packets(View pack, std::uint32_t ssrc, std::uint16_t& sequence, std::uint32_t timestamp,
                               std::size_t mtu = 1400);

// A UDP socket of its own on 127.0.0.1 that sends datagrams to a port there.
class UdpSender {
public:
    UdpSender();
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;
    void send(std::uint16_t port, View datagram) const;
    // In one call (sendmmsg): they reach a loopback socket together, however busy the machine.
    void send_together(std::uint16_t port, std::span<const Bytes> datagrams) const;
    std::uint16_t local_port() const;

private:
    int fd_ = -1;
};

// Sends the packs as RTP to `port`, numbered from 0: in real time when `pace` (each pack at its
// picture's time), otherwise with a short pause every few packets so a loopback socket buffer keeps
// up. With `swapped`, that share of the packets trade places with the next one, as on a network
// that reorders (the same ones every run). Returns the number the next packet would have.
std::uint16_t send_packs(const UdpSender& sender, std::uint16_t port, const std::vector<Pack>& packs, std::uint32_t ssrc,
                         bool pace, double swapped = 0);

// How a network mixes the packets up on the way, the same way every run.
struct Disorder {
    double swapped = 0;           // this share of the packets trade places with the next one
    bool first_swapped = false;   // the first two trade places
    std::size_t copies_late = 0;  // if not 0, the first two packets of each key frame come again this many later
};
std::uint16_t send_packs(const UdpSender& sender, std::uint16_t port, const std::vector<Pack>& packs, std::uint32_t ssrc,
                         bool pace, const Disorder& disorder);

}  // namespace zeri::test::ps
