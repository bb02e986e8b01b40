/*
 * Pushes a device's live media to an RTMP server. start_sender waits for the publish to be
 * confirmed, writes the metadata, then runs a video and an audio coroutine side by side. Each
 * waits until the session knows its codec parameters, writes the sequence header, and then loops:
 * take from the queue, make messages with its own PacketWriter, write them. The two share one
 * connection, locked for each write, and one SenderControl, which supplies the time base and which
 * a failed write halts. Empty turns go through Idle, which decides between sleeping, warning and
 * giving up.
 */
#include "rtmp/sender.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>

#include "file_format/flv/tags.h"
#include "logger/log.h"
#include "media/common/avc_config.h"
#include "rtmp/command_task.h"
#include "rtmp/commands.h"
#include "rtmp/packet_writer.h"
#include "rtmp/pause.h"

ZLOG_FILE_TARGET()

namespace zeri::rtmp {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace zm = zeri::media;

constexpr std::chrono::milliseconds kLongWait = 500ms;
constexpr std::chrono::milliseconds kWarnAfter = 2000ms;

// The low five bits of an H.264 unit's first byte are its type: 0x65 & 0x1F is 5, an IDR slice. An
// empty unit gives 0, which matches none of the types tested here.
std::uint8_t nal_type(const zm::NaluPacket& u) { return u.data.empty() ? 0 : u.data[0] & 0x1F; }

// Each NAL unit goes behind a 4-byte length instead of a start code, so a unit of 10 bytes adds 14
// to the buffer.
void append_with_length(Buffer& out, const std::uint8_t* data, std::size_t n) {
    put_u32(out, static_cast<std::uint32_t>(n));
    out.insert(out.end(), data, data + n);
}

// Writes one buffer of whole messages while holding the connection.
boost::asio::awaitable<std::expected<void, net::StreamError>> write_messages(SharedConnection& connection,
                                                                          const Buffer& bytes) {
    // The guard lives until the write has ended, so the video and audio coroutines cannot mix
    // bytes inside each other's messages. The deadline is taken after the lock is held, so time
    // spent waiting for the other sender does not count against this write.
    auto guard = co_await connection.mutex.lock();
    co_return co_await connection.stream.write_all(bytes, net::TcpStream::Clock::now() + kPhaseTimeout);
}

// Gives -1 for a character that is no hex digit; callers have to test for it before using the
// value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Rounds up and adds 1 ms so that the sleeper wakes after `t`, not just short of it: the time-out
// tests compare with a strict >. With 1.2 ms left it gives 3 ms, and for a time already past 1 ms,
// so a waiting loop does not spin.
std::chrono::milliseconds ms_until(Clock::time_point t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
    return std::max(left, 0ms) + 1ms;
}

// Idle bookkeeping shared by both senders: what to do after a turn that found nothing.
struct Idle {
    // When the current run of empty turns began. The senders reset it whenever the queue gave
    // something; wait() reads it unchecked, so next() has to run first.
    std::optional<Clock::time_point> since;

    enum class Next { Short, Long, End };
    // With a time-out of 10 s, an idle stream gets Short for the first 2 s, then Long up to 10 s,
    // then End. The time-out is tested first, so one shorter than kWarnAfter ends the stream
    // without a Long turn.
    Next next(std::chrono::milliseconds stream_timeout) {
        const auto now = Clock::now();
        if (!since) {
            since = now;
            return Next::Short;
        }
        const auto elapsed = now - *since;
        if (elapsed > stream_timeout) return Next::End;
        if (elapsed <= kWarnAfter) return Next::Short;
        return Next::Long;
    }
    // How long the wait for media may last before the bookkeeping has something to do.
    std::chrono::milliseconds wait(Next next, std::chrono::milliseconds stream_timeout) const {
        // Both sleeps are capped at the time-out so that End is not noticed late. Short sleeps up
        // to the 2 s mark; Long sleeps at most 500 ms, which makes the warning of idle_turn repeat
        // about twice a second while nothing changes.
        const auto timeout = *since + stream_timeout;
        const auto until = next == Next::Short ? std::min(*since + kWarnAfter, timeout)
                                               : std::min(Clock::now() + kLongWait, timeout);
        return ms_until(until);
    }
};

// Waits until `ready()` gives a value, waking at each change of the session. While the stream
// still brings data (`activity()` grows) the wait goes on; after the stream time-out without any,
// nullopt.
template <class Ready, class Activity>
boost::asio::awaitable<decltype(std::declval<Ready>()())> wait_for(Ready ready, Activity activity,
                                                                  std::chrono::milliseconds stream_timeout,
                                                                  const SenderControl& control) {
    auto last = activity();
    auto since = Clock::now();
    for (;;) {
        // The count is read before `ready()` is tried: a change that falls between the test and
        // the sleep then differs from `seen` and is not slept through.
        const std::uint64_t seen = control.media->changes();
        if (auto value = ready()) co_return value;
        // An empty result stands for a stop as well as for a time-out; the callers ask stopped()
        // afterwards to tell them apart. A value that is ready wins over a stop, being tested
        // first.
        if (control.stopped()) co_return decltype(ready()){};
        const auto now_activity = activity();
        // New data restarts the time-out, so a stream that keeps bringing data without the awaited
        // value is waited for without limit until a stop.
        if (now_activity != last) {
            last = now_activity;
            since = Clock::now();
        } else if (Clock::now() - since > stream_timeout) {
            co_return decltype(ready()){};
        }
        co_await control.media->wait_change(seen, ms_until(since + stream_timeout));
    }
}

// Audio goes out one frame a turn, paced by the last delta: 10 to 20 ms.
std::chrono::milliseconds audio_pause(const PacketWriter& writer) {
    // The delta is 0 after the first frame, which gives 10 ms. AAC at 44.1 kHz has frames about 23
    // ms apart and gets 20, slightly less than real time, so a backlog shrinks instead of growing.
    return std::chrono::milliseconds(std::clamp<std::uint32_t>(writer.last_delta(file_format::StreamKind::Audio), 10, 20));
}

// The end of a sender whose device stopped; the texts of the two senders differ in one word.
SenderEnd timed_out(std::string_view kind, const std::string& key, const std::string& gb_session_id) {
    ZLOG_WARN("{} stream timeout : {},{}", kind, key, gb_session_id);
    ZLOG_INFO("rtmp {} push over, source = {},{}", kind, key, gb_session_id);
    return SenderEnd::StreamTimeout;
}

// After a turn that found no media: sleeps until the session changes or the bookkeeping is due;
// true when the stream has timed out. `seen` is the session's change count before the turn.
boost::asio::awaitable<bool> idle_turn(Idle& idle, std::uint64_t seen, std::chrono::milliseconds stream_timeout,
                                       std::string_view kind, const std::string& key,
                                       const std::string& gb_session_id, const SenderControl& control) {
    const auto next = idle.next(stream_timeout);
    switch (next) {
        case Idle::Next::Short: break;
        case Idle::Next::Long: ZLOG_WARN("wait {} stream : {},{}", kind, key, gb_session_id); break;
        case Idle::Next::End: co_return true;
    }
    // `seen` comes from before the caller looked at its queue, so media that arrived since then
    // ends this sleep.
    co_await control.media->wait_change(seen, idle.wait(next, stream_timeout));
    co_return false;
}

}  // namespace

// Without a session there is no stop signal to wait on, so the plain timer serves.
boost::asio::awaitable<void> SenderControl::pause(std::chrono::milliseconds duration) const {
    if (session)
        co_await session->pause(duration);
    else
        co_await rtmp::pause(duration);
}

std::string_view sender_end_text(SenderEnd end) {
    // There is no default label, so a compiler can warn when a new SenderEnd has no text; the
    // return after the switch covers values outside the enum.
    switch (end) {
        case SenderEnd::StreamTimeout: return "the stream timed out";
        case SenderEnd::NoQueue: return "the session has no media queue";
        case SenderEnd::WriteFailed: return "the connection failed";
        case SenderEnd::NotPublished: return "the publish was not confirmed";
        case SenderEnd::Stopped: return "stopped";
    }
    return "stopped";
}

// Takes what the session knows at the moment of the call: a missing size, codec or track is left
// out of the list, not sent as zero. In FLV, video codec id 7 is AVC and sound format 10 is AAC;
// 12 is the customary extension for HEVC. Another codec name gives no videocodecid.
std::vector<MetaItem> get_meta_data(const zm::MediaSession& session, bool video, bool audio) {
    std::vector<MetaItem> list;
    // A live stream has no length to announce, so the duration is 0.
    list.push_back({"duration", 0u});
    if (video)
        if (const auto v = session.video_info()) {
            if (v->width != 0) list.push_back({"width", std::uint64_t{v->width}});
            if (v->height != 0) list.push_back({"height", std::uint64_t{v->height}});
            if (v->codec_name == "PS" || v->codec_name == "H264")
                list.push_back({"videocodecid", 7u});
            else if (v->codec_name == "H265")
                list.push_back({"videocodecid", 12u});
        }
    if (audio)
        if (const auto a = session.audio_info()) {
            list.push_back({"audiosamplerate", std::uint64_t{a->clock_rate}});
            list.push_back({"audiosamplesize", 16u});
            list.push_back({"stereo", a->channels > 1});
            list.push_back({"audiocodecid", 10u});
        }
    return list;
}

std::optional<Buffer> get_avc_seq_header(const zm::MediaSession& session) {
    // Bytes 1 to 3 of an SPS, behind the NAL header byte, hold profile, constraint flags and
    // level, which the AVC configuration record repeats; hence the minimum of 4 bytes.
    auto sps = session.sps();
    auto pps = session.pps();
    // Too short for profile and level: wait for a usable one.
    if (!sps || !pps || sps->size() < 4) return std::nullopt;
    return zm::common::make_avc_seq_header(*sps, *pps);
}

// Nothing is returned until both parameter sets are there, which makes this usable as the `ready`
// of wait_for.
std::optional<Buffer> make_rtmp_for_avc_seq_header(const zm::MediaSession& session) {
    auto record = get_avc_seq_header(session);
    if (!record) return std::nullopt;
    const auto body = file_format::flv::avc_sequence_header_body(*record);
    // Cut at the announced chunk size like every other message of ours: a record of more than
    // 4096 bytes in one chunk would break the server's reading.
    return make_message0(kVideoChunkStream, MessageType::Video, kPublishStreamId, 0, body, kPublishChunkSize);
}

namespace {

// The AudioSpecificConfig of the session: the SDP's `config` in hex ("+X" stands for one digit),
// else the one read from the stream; nothing of a malformed `config`.
Buffer audio_specific_config(const zm::AudioInfo& info) {
    // The SDP's text takes precedence whenever it is filled: if it turns out malformed the result
    // is empty, and the config read from the stream is not tried.
    if (info.config.empty()) return Buffer(info.audio_specific_config.begin(), info.audio_specific_config.end());
    if (info.config.size() % 2 != 0) return {};
    Buffer bytes;
    // Two characters make one byte: "1210" gives 0x12, 0x10, and "+8" gives 0x08. The even length
    // tested above keeps `i + 1` inside the text.
    for (std::size_t i = 0; i < info.config.size(); i += 2) {
        const char a = info.config[i], b = info.config[i + 1];
        int value;
        if (a == '+' && hex_digit(b) >= 0)
            value = hex_digit(b);
        else if (hex_digit(a) >= 0 && hex_digit(b) >= 0)
            value = hex_digit(a) * 16 + hex_digit(b);
        else
            return {};
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

}  // namespace

Buffer make_aac_seq_header_body(const zm::AudioInfo& info) {
    return file_format::flv::aac_sequence_header_body(audio_specific_config(info));
}

// Gathers NAL units into pictures, one frame each. SPS, PPS and an IDR picture of two slices
// become a single key frame: SPS, PPS, slice, slice, each behind its length. The caches belong to
// the caller and outlive the call, so parameter sets from one batch can serve an IDR picture in a
// later one. Slices are joined only within one call.
std::vector<zm::VideoFramePacket> make_video_frames(std::vector<zm::NaluPacket> units, VideoCaches& caches) {
    std::vector<zm::VideoFramePacket> frames;
    bool open = false;  // the last frame may take more slices of its picture
    // Only the newest unit of a type is kept, stored with its length so that it can be copied into
    // a frame as it is.
    auto cache = [](Buffer& slot, const zm::NaluPacket& u) {
        slot.clear();
        append_with_length(slot, u.data.data(), u.data.size());
    };
    for (const auto& u : units) {
        if (u.data.empty()) continue;
        const std::uint8_t type = nal_type(u);
        // SEI, SPS and PPS make no frame of their own; they go out only ahead of an IDR picture.
        // They come between pictures, so the open frame is closed and the next slice starts a new
        // one.
        if (type == 6) {
            cache(caches.sei, u);
            open = false;
            continue;
        }
        if (type == 7) {
            cache(caches.sps, u);
            open = false;
            continue;
        }
        if (type == 8) {
            cache(caches.pps, u);
            open = false;
            continue;
        }
        if (type == 9) {  // an access unit delimiter ends a picture and carries nothing
            open = false;
            continue;
        }
        // Types 1 to 5 carry slice data; any other type that gets this far becomes a frame by
        // itself.
        const bool slice = type >= 1 && type <= 5;
        // first_mb_in_slice is the first field of a slice header, ue(v): 0 is the single bit 1.
        const bool starts_picture = !slice || u.data.size() < 2 || (u.data[1] & 0x80) != 0;
        // A second byte of 0x88 has its top bit set and starts a picture; 0x4B begins with 010,
        // macroblock 1, and continues one. `open` is true only after a frame was pushed, so it has
        // to be tested before frames.back() is touched.
        const bool joins = open && slice && !starts_picture && frames.back().timestamp == u.timestamp;
        if (!joins) {
            zm::VideoFramePacket f;
            f.timestamp = u.timestamp;
            f.composition_time = u.composition_time;
            frames.push_back(std::move(f));
        }
        auto& f = frames.back();
        // is_key also marks that the sets are already in, so a picture's later IDR slices do not
        // bring them again. The caches are not emptied: an IDR picture that arrives without its
        // own sets gets the latest ones.
        if (type == 5 && !f.is_key) {
            // The parameter sets go in front of the picture's first IDR slice.
            Buffer head;
            head.insert(head.end(), caches.sei.begin(), caches.sei.end());
            head.insert(head.end(), caches.sps.begin(), caches.sps.end());
            head.insert(head.end(), caches.pps.begin(), caches.pps.end());
            f.data.insert(f.data.begin(), head.begin(), head.end());
            f.is_key = true;
        }
        append_with_length(f.data, u.data.data(), u.data.size());
        open = slice;
    }
    return frames;
}

namespace {

// The device's frames as packets of the writer (times in ms on the device's clock).
file_format::MediaPacket packet_of(const zm::VideoFramePacket& frame) {
    // PacketWriter::write takes its time and composition offset from its arguments, not from the
    // packet, so repeating the timestamp here does not affect the message.
    return {file_format::StreamKind::Video, frame.timestamp, frame.timestamp, frame.is_key, as_text(frame.data)};
}
file_format::MediaPacket packet_of(const zm::AudioFramePacket& frame) {
    return {file_format::StreamKind::Audio, frame.timestamp, frame.timestamp, true, as_text(frame.data)};
}

}  // namespace

// Returns NoQueue, Stopped, StreamTimeout or WriteFailed. A failed write also halts the shared
// control, so that the audio sender leaves its loop instead of writing to a broken connection.
boost::asio::awaitable<SenderEnd> send_rtmp_for_video(std::string gb_session_id,
                                                      std::shared_ptr<SharedConnection> connection,
                                                      std::chrono::milliseconds stream_timeout,
                                                      std::shared_ptr<SenderControl> control, bool start_at_key) {
    // This copy of the pointer keeps the session alive while the coroutine is suspended; the queue
    // reference below depends on it.
    const auto media = control->media;
    if (!media) co_return SenderEnd::NoQueue;
    const std::string& key = media->key();
    auto& queue = media->video();

    // The sequence header has to precede the frames, since a decoder cannot read them without the
    // parameter sets. The queue's append count serves as the sign of life while waiting.
    auto header = co_await wait_for([&] { return make_rtmp_for_avc_seq_header(*media); },
                                    [&] { return queue.appended(); }, stream_timeout, *control);
    if (!header) co_return control->stopped() ? SenderEnd::Stopped : timed_out("video", key, gb_session_id);
    if (auto sent = co_await write_messages(*connection, *header); !sent) {
        ZLOG_WARN("Failed send first video rtmp chunk : {},{},{}", key, gb_session_id, sent.error().text);
        control->halt();
        co_return SenderEnd::WriteFailed;
    }
    ZLOG_INFO("success send first video rtmp chunk : {},{}", key, gb_session_id);

    // The sequence header did not pass through the writer, so the first frame still counts as
    // first and gets a type-0 header with its time since the base.
    PacketWriter writer(kDeviceTimes);
    VideoCaches caches;
    Idle idle;
    for (;;) {
        // Read before the queue is emptied, so units that arrive between the take and the idle
        // sleep still wake it.
        const std::uint64_t seen = media->changes();
        if (control->stopped()) co_return SenderEnd::Stopped;
        std::size_t dropped = 0;
        // Stays true until the writer has made a video message, so batches thrown away below do
        // not end the search for a key frame.
        const bool first = !writer.last(file_format::StreamKind::Video);
        auto units = queue.take_all(first, &dropped);
        if (dropped) ZLOG_INFO("clear old nalu,index = {}", dropped);
        // A batch without an IDR slice is thrown away whole while nothing has been sent yet. It
        // still counts as media: the idle clock is reset, so a device that sends no key frame does
        // not time out here.
        if (start_at_key && first && !units.empty() &&
            std::none_of(units.begin(), units.end(), [](const zm::NaluPacket& u) { return nal_type(u) == 5; })) {
            ZLOG_INFO("clear old nalu,index = {}", units.size());
            idle.since.reset();
            continue;
        }
        if (!units.empty()) {
            idle.since.reset();
            Buffer batch;
            for (const auto& frame : make_video_frames(std::move(units), caches)) {
                // Both senders ask the same control for the base, which puts picture and sound on
                // one timeline.
                const std::uint64_t base = control->base_for(frame.timestamp);
                auto message = writer.write(packet_of(frame), frame.timestamp,
                                            static_cast<std::int32_t>(frame.composition_time), base);
                batch.insert(batch.end(), message.begin(), message.end());
            }
            // A batch of nothing but parameter sets fills the caches and makes no frame, so there
            // is nothing to write.
            if (!batch.empty())
                if (auto sent = co_await write_messages(*connection, batch); !sent) {
                    ZLOG_WARN("Failed send video rtmp chunk : {}", sent.error().text);
                    control->halt();
                    co_return SenderEnd::WriteFailed;
                }
            continue;
        }
        const bool over = co_await idle_turn(idle, seen, stream_timeout, "video", key, gb_session_id, *control);
        if (over) co_return timed_out("video", key, gb_session_id);
    }
}

// Follows the same course as the video sender, but takes one frame a turn and pauses after it,
// where video writes all that is queued at once.
boost::asio::awaitable<SenderEnd> send_rtmp_for_audio(std::string gb_session_id,
                                                      std::shared_ptr<SharedConnection> connection,
                                                      std::chrono::milliseconds stream_timeout,
                                                      std::shared_ptr<SenderControl> control) {
    const auto media = control->media;
    if (!media) co_return SenderEnd::NoQueue;
    const std::string& key = media->key();
    auto& queue = media->audio();

    auto info = co_await wait_for([&] { return media->audio_info(); }, [&] { return queue.appended(); },
                                  stream_timeout, *control);
    if (!info) co_return control->stopped() ? SenderEnd::Stopped : timed_out("audio", key, gb_session_id);
    // The header is made once from the info found here; a later change of the session's audio info
    // is not sent.
    const Buffer body = make_aac_seq_header_body(*info);
    const Buffer header = make_message0(kAudioChunkStream, MessageType::Audio, kPublishStreamId, 0, body);
    if (auto sent = co_await write_messages(*connection, header); !sent) {
        ZLOG_WARN("Failed to send first audio rtmp chunk: {},{},{}", key, gb_session_id, sent.error().text);
        control->halt();
        co_return SenderEnd::WriteFailed;
    }
    ZLOG_INFO("success send first audio rtmp chunk : {},{}", key, gb_session_id);

    PacketWriter writer(kDeviceTimes);
    Idle idle;
    for (;;) {
        const std::uint64_t seen = media->changes();
        if (control->stopped()) co_return SenderEnd::Stopped;
        if (auto frame = queue.take_one()) {
            idle.since.reset();
            const std::uint64_t base = control->base_for(frame->timestamp);
            const Buffer message = writer.write(packet_of(*frame), frame->timestamp, 0, base);
            if (auto sent = co_await write_messages(*connection, message); !sent) {
                ZLOG_WARN("Failed to send audio rtmp chunk: {}", sent.error().text);
                control->halt();
                co_return SenderEnd::WriteFailed;
            }
            // Paced by the frames' own spacing, so the ingest is not handed a backlog at once.
            co_await control->pause(audio_pause(writer));
            continue;
        }
        const bool over = co_await idle_turn(idle, seen, stream_timeout, "audio", key, gb_session_id, *control);
        if (over) co_return timed_out("audio", key, gb_session_id);
    }
}

// The order is fixed: confirmation, metadata, then media. Both senders get the same control, so a
// halt by one reaches the other.
boost::asio::awaitable<SenderEnd> start_sender(std::string gb_session_id, std::shared_ptr<zm::MediaSession> media,
                                               std::shared_ptr<SharedConnection> connection, net::TextReceiver start,
                                               std::chrono::milliseconds stream_timeout, bool video, bool audio,
                                               bool start_at_key, std::shared_ptr<StopSignal> session) {
    if (!media) co_return SenderEnd::NoQueue;
    const std::string key = media->key();
    auto control = std::make_shared<SenderControl>();
    control->media = media;
    control->session = std::move(session);
    bool published = false;
    for (;;) {
        // An empty receive ends the wait without a confirmation. Any text other than kStartPush is
        // passed over after a short pause.
        auto text = co_await start.receive();
        if (!text) break;
        if (*text == kStartPush) {
            published = true;
            break;
        }
        co_await control->pause(50ms);
    }
    // Tested before `published`, so that a stop during the wait is reported as a stop and not as a
    // publish that failed.
    if (control->stopped()) co_return SenderEnd::Stopped;
    if (!published) {
        ZLOG_WARN("the publish of {} was not confirmed, no media is sent, gb_session_id = {}", key, gb_session_id);
        co_return SenderEnd::NotPublished;
    }

    const auto meta = get_meta_data(*media, video, audio);
    ZLOG_INFO("send meta data:");
    for (const auto& item : meta) {
        boost::json::object entry;
        entry["name"] = item.name;
        entry["value"] = item.value;
        ZLOG_INFO("{}", boost::json::serialize(entry));
    }
    SetDataFrame frame(meta);
    if (auto sent = co_await write_messages(*connection, frame.make_chunk()); !sent) {
        ZLOG_WARN("Failed to write to stream: {}", sent.error().text);
        co_return SenderEnd::WriteFailed;
    }

    using namespace boost::asio::experimental::awaitable_operators;
    // Remains the result when neither video nor audio is wanted: the metadata goes out and no
    // media follows.
    SenderEnd end = SenderEnd::Stopped;
    if (video && audio) {
        // The && operator waits for both senders, so one that times out does not end the other. If
        // audio fails to write and video then ends as Stopped, the result is WriteFailed, the
        // cause; without a failed write, video's end is reported.
        auto [v, a] = co_await (send_rtmp_for_video(gb_session_id, connection, stream_timeout, control, start_at_key) &&
                                send_rtmp_for_audio(gb_session_id, connection, stream_timeout, control));
        end = (v == SenderEnd::WriteFailed || a == SenderEnd::WriteFailed) ? SenderEnd::WriteFailed : v;
    } else if (video) {
        end = co_await send_rtmp_for_video(gb_session_id, connection, stream_timeout, control, start_at_key);
    } else if (audio) {
        end = co_await send_rtmp_for_audio(gb_session_id, connection, stream_timeout, control);
    }
    co_return end;
}

}  // namespace zeri::rtmp
