/*
 * Plays the client's side of an RTMP publish, from the server's first handshake bytes to the start
 * signal. The loop in Exchange::run reads once per turn; take passes the bytes to the handshake
 * reader and what is left to the reply reader, and advance then writes as many messages as the
 * replies so far allow. step_ holds the place in that fixed order and moves on only after a
 * successful write. Once the publish is confirmed and any metadata is out, run sends the start
 * text into the channel and the task ends, leaving the connection to the media task.
 */
#include "rtmp/command_task.h"

#include "rtmp/commands.h"
#include "rtmp/handshake.h"
#include "rtmp/response.h"

namespace zeri::rtmp {

namespace {

using Level = logger::Level;
using Clock = net::TcpStream::Clock;

// The last thing written; the names are those of the log lines.
enum class Step { HandshakeC0C1, HandshakeC2, Connection, SetChunkSize, ReleaseStream, FcPublish, CreateStream, Publish };

std::string_view step_name(Step s) {
    switch (s) {
        case Step::HandshakeC0C1: return "handshake_c0c1";
        case Step::HandshakeC2: return "handshake_c2";
        case Step::Connection: return "connection";
        case Step::SetChunkSize: return "setChunkSize";
        case Step::ReleaseStream: return "releaseStream";
        case Step::FcPublish: return "FCPublish";
        case Step::CreateStream: return "createStream";
        case Step::Publish: return "publish";
    }
    return "";
}

// One command task's state between reads.
class Exchange {
public:
    // C0 and C1 must already be written: this class never sends them, and the first deadline
    // counts from here.
    Exchange(PublisherProfile profile, PublishTarget target, std::optional<std::vector<MetaItem>> metadata,
             std::shared_ptr<SharedConnection> connection, std::chrono::milliseconds phase_timeout)
        : profile_(profile),
          target_(std::move(target)),
          metadata_(std::move(metadata)),
          conn_(std::move(connection)),
          phase_timeout_(phase_timeout),
          deadline_(Clock::now() + phase_timeout) {}

    boost::asio::awaitable<CommandOutcome> run(net::TextSender& start) {
        // One read brings at most 4096 bytes and may cut a message anywhere, which is why
        // handshake_ and replies_ live on across turns.
        Buffer buf(4096);
        for (;;) {
            // Held through the read and the writes it leads to, and let go at the end of the turn.
            auto guard = co_await conn_->mutex.lock();
            // deadline_ moves only when a message has been written, so a server that sends a
            // little at a time cannot stretch a phase.
            auto n = co_await conn_->stream.read_some(buf, deadline_);
            if (!n) {
                // A timeout is the server's silence and gets its own outcome; step_name tells
                // which message went unanswered.
                if (n.error().timed_out()) {
                    log(Level::WARN, "The remote rtmp server has not answered in time : {}", step_name(step_));
                    co_return CommandOutcome::TimedOut;
                }
                log(profile_.read_error_level, "The network with remote rtmp server meet exception");
                log(Level::DEBUG, "rtmp read error : {}", n.error().text);
                co_return CommandOutcome::ReadFailed;
            }
            // Zero bytes without an error is the end of the stream.
            if (*n == 0) {
                log(Level::WARN, "The remote rtmp server has closed the TCP connection");
                co_return CommandOutcome::Closed;
            }
            if (auto failed = take(ByteView(buf.data(), *n))) co_return *failed;
            // Looked at before advance, so a refusal in the same read stops the next message from
            // going out.
            if (const auto& refusal = replies_.refusal()) {
                log(Level::WARN, "The remote rtmp server refused the publish : {}", *refusal);
                co_return CommandOutcome::Refused;
            }
            const bool started = co_await advance();
            if (started) {
                co_await start.send(std::string(kStartPush));  // a closed channel is no concern of ours
                co_return CommandOutcome::Published;
            }
        }
    }

private:
    template <class... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
        ZLOG_AT(level, profile_.log_target, format, std::forward<Args>(args)...);
    }

    // The bytes of one read: the handshake's first, then the chunk stream's.
    std::optional<CommandOutcome> take(ByteView data) {
        if (!handshake_.done()) {
            auto progress = handshake_.feed(data);
            if (!progress) {
                log(Level::WARN, "The remote rtmp server failed the handshake : {}", progress.error());
                return CommandOutcome::BadHandshake;
            }
            // Kept from whichever read completed S1; a later progress without a C2 must not wipe
            // one still waiting to be written.
            if (progress->c2) c2_ = std::move(progress->c2);
            // The server may send its first chunks right behind the handshake in one read; they go
            // on to the reply reader.
            data = progress->rest;
        }
        if (data.empty()) return std::nullopt;
        auto parsed = replies_.parse_response(data);
        if (!parsed) {
            log(Level::WARN, "The remote rtmp server sent what is not an rtmp chunk stream : {}", parsed.error());
            return CommandOutcome::BadChunkStream;
        }
        // Only replies read while createStream is the last message written count, so answers that
        // came earlier do not release publish.
        if (step_ == Step::CreateStream) replies_since_create_stream_ += *parsed;
        return std::nullopt;
    }

    boost::asio::awaitable<bool> write(const Buffer& message, Level level = Level::ERROR) {
        // A write gets a full phase of its own, not what is left of deadline_.
        auto written = co_await conn_->stream.write_all(message, Clock::now() + phase_timeout_);
        if (written) co_return true;
        // Our own stop closed the connection between a read and this write: nothing went wrong.
        if (written.error().closed_here()) co_return false;
        log(level, "Failed to write to stream: {}", written.error().text);
        co_return false;
    }

    void reach(Step s) {
        // The wait for the next answer begins at this write, so the phase's clock starts again.
        step_ = s;
        deadline_ = Clock::now() + phase_timeout_;
    }

    // Writes all that what has been received allows; true once the publish is confirmed and
    // the metadata is out. A failed write ends the turn; the next data tries again from there.
    // (No co_await inside a condition: g++ 12 miscompiles some of those.)
    boost::asio::awaitable<bool> advance() {
        // Goes round until a step lacks its answer. Once connect is confirmed, Set Chunk Size,
        // releaseStream, FCPublish and createStream go out in one call if their writes succeed,
        // and only publish waits again.
        for (;;) {
            std::optional<Buffer> message;
            Step next = step_;
            Level level = Level::ERROR;
            switch (step_) {
                case Step::HandshakeC0C1:
                    if (!c2_) co_return false;
                    // Copied, not moved: if the write fails, c2_ is still there for the next try
                    // and is reset only after success.
                    message = *c2_;
                    next = Step::HandshakeC2;
                    break;
                case Step::HandshakeC2:
                    if (!handshake_.done()) co_return false;
                    message = Connection{.host = target_.host, .app = target_.app, .port = target_.port}.make_chunk();
                    next = Step::Connection;
                    break;
                case Step::Connection:
                    if (!replies_.connected()) co_return false;
                    log(Level::INFO, "confirm rtmp connection success!");
                    // The server assumes chunks of 128 bytes until told otherwise, so this must go
                    // out before the audio that is chunked at 4096.
                    message = SetChunkSize{kPublishChunkSize}.make_chunk();
                    next = Step::SetChunkSize;
                    break;
                case Step::SetChunkSize:
                    message = ReleaseStream(target_.stream_name).make_chunk();
                    next = Step::ReleaseStream;
                    break;
                case Step::ReleaseStream:
                    message = FcPublish(target_.stream_name).make_chunk();
                    next = Step::FcPublish;
                    break;
                case Step::FcPublish:
                    message = CreateStream{}.make_chunk();
                    next = Step::CreateStream;
                    break;
                case Step::CreateStream:
                    // Whatever the server says to createStream, the publish follows.
                    if (replies_since_create_stream_ == 0) co_return false;
                    message = Publish(target_.stream_name).make_chunk();
                    next = Step::Publish;
                    break;
                case Step::Publish:
                    if (!replies_.published()) co_return false;
                    // A failed metadata write brings this step round again; the flag keeps the
                    // success from being logged twice.
                    if (!confirmed_logged_) {
                        log(Level::INFO, "confirm rtmp publish success");
                        confirmed_logged_ = true;
                    }
                    // Without metadata the confirmation alone is enough and nothing more is
                    // written.
                    if (!metadata_) co_return true;
                    message = SetDataFrame(*metadata_).make_chunk();
                    level = profile_.metadata_error_level;
                    break;
            }
            const bool written = co_await write(*message, level);
            if (!written) co_return false;
            switch (step_) {
                case Step::HandshakeC0C1: c2_.reset(); break;
                case Step::FcPublish: replies_since_create_stream_ = 0; break;
                case Step::CreateStream: log(Level::INFO, "send rtmp publish command success"); break;
                // The last message is out; returning here skips reach, as no answer to the
                // metadata is awaited.
                case Step::Publish: co_return true;
                default: break;
            }
            reach(next);
        }
    }

    PublisherProfile profile_;
    PublishTarget target_;
    std::optional<std::vector<MetaItem>> metadata_;
    std::shared_ptr<SharedConnection> conn_;
    std::chrono::milliseconds phase_timeout_;
    Clock::time_point deadline_;  // of the phase in progress

    Step step_ = Step::HandshakeC0C1;
    HandshakeReader handshake_;
    std::optional<Buffer> c2_;  // made once S1 is whole, until written
    ReplyReader replies_;
    std::size_t replies_since_create_stream_ = 0;
    bool confirmed_logged_ = false;
};

}  // namespace

std::string_view outcome_text(CommandOutcome outcome) {
    switch (outcome) {
        case CommandOutcome::Published: return "published";
        case CommandOutcome::Closed: return "closed by the server";
        case CommandOutcome::ReadFailed: return "read failed";
        case CommandOutcome::TimedOut: return "timed out";
        case CommandOutcome::Refused: return "refused";
        case CommandOutcome::BadHandshake: return "bad handshake";
        case CommandOutcome::BadChunkStream: return "bad chunk stream";
    }
    return "";
}

std::pair<net::TextSender, net::TextReceiver> make_start_channel() {
    return net::make_text_channel(kStartChannelCapacity);
}

// The parameters are taken by value so that the coroutine frame owns them; run only borrows start,
// which outlives it there.
boost::asio::awaitable<CommandOutcome> run_command_task(PublisherProfile profile, PublishTarget target,
                                                        std::optional<std::vector<MetaItem>> metadata,
                                                        std::shared_ptr<SharedConnection> connection,
                                                        net::TextSender start, std::chrono::milliseconds phase_timeout) {
    Exchange exchange(profile, std::move(target), std::move(metadata), std::move(connection), phase_timeout);
    const auto outcome = co_await exchange.run(start);
    // The sender goes with this frame: the channel closes behind "START_PUSH", or empty.
    co_return outcome;
}

}  // namespace zeri::rtmp
