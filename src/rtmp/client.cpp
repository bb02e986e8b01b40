/*
 * Keeps one device stream published. run connects, and publish_once sends C0 and C1, then runs the
 * command task and the media task side by side on one shared connection, with a channel between
 * them that carries the start signal. What the media task ended with decides whether run connects
 * again. The handle and the loop share a StopSignal, which run checks after connecting, publishing
 * and pausing, and a latch, which opens when the loop is over.
 */
#include "rtmp/client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/runtime.h"
#include "logger/log.h"
#include "media/session.h"
#include "net/latch.h"
#include "rtmp/command_task.h"
#include "rtmp/handshake.h"
#include "rtmp/sender.h"
#include "rtmp/signal.h"
#include "rtmp/stop_signal.h"

ZLOG_FILE_TARGET()

namespace zeri::rtmp {

namespace {

using namespace std::chrono_literals;

// One publish on a fresh connection; what ended its media task.
boost::asio::awaitable<SenderEnd> publish_once(const DevicePush& p, net::TcpStream stream, bool resumed,
                                               const std::shared_ptr<StopSignal>& stop) {
    // Sent before the connection is shared: on failure neither task has started and there is
    // nothing to undo.
    if (auto c0c1 = co_await stream.write_all(make_c0c1(), net::TcpStream::Clock::now() + kPhaseTimeout); !c0c1) {
        ZLOG_ERROR("Failed to write to stream: {}", c0c1.error().text);
        co_return SenderEnd::WriteFailed;
    }
    auto connection = std::make_shared<SharedConnection>(std::move(stream));
    // Gives a stop the connection to act on while the tasks run; watch(nullptr) takes it back
    // before the close below.
    stop->watch(connection);
    auto [tx, rx] = make_start_channel();
    using namespace boost::asio::experimental::awaitable_operators;
    // Both tasks are spawned on this coroutine's executor: the publisher's strand.
    const SenderEnd end = co_await (start_signal(p.host, p.app, p.stream_name, p.port, connection, std::move(tx)) &&
                                    start_sender(p.gb_session_id, p.media, connection, std::move(rx),
                                                 p.stream_timeout, p.video, p.audio, resumed, stop));
    stop->watch(nullptr);
    auto guard = co_await connection->mutex.lock();
    connection->stream.close();
    co_return end;
}

// Marks the loop ended however its frame goes: returned, faulted or destroyed with the runtime.
struct EndMark {
    std::shared_ptr<net::Latch> ended;
    ~EndMark() { ended->open(); }
};

boost::asio::awaitable<void> run(DevicePush p, std::shared_ptr<StopSignal> stop, std::shared_ptr<net::Latch> ended) {
    // Made first, so the latch also opens when the refusal below returns early; otherwise wait()
    // would never end.
    EndMark mark{std::move(ended)};
    const std::string address = p.host + ":" + std::to_string(p.port);
    if (!p.media || !media::is_session_key(p.media->key()) || !media::is_session_key(p.stream_name)) {
        ZLOG_ERROR("refuse to publish a stream whose name is not two 20-digit identifiers, gb_session_id = {}",
                   p.gb_session_id);
        co_return;
    }
    auto alive = [&] { return !stop->requested() && (!p.alive || p.alive()); };
    ZLOG_INFO("prepare send rtmp connect request to {}, gb_session_id = {}, connect_timeout_ms = {} , reconnect_interval = {}",
              address, p.gb_session_id, p.connect_timeout.count(), p.reconnect_interval.count());
    bool resumed = false;
    while (alive()) {
        auto stream = co_await stop->connect(p.host, p.port, p.connect_timeout);
        // Comes before the look at the result: after a stop, a failed connect is not logged and a
        // new connection goes unused.
        if (stop->requested()) break;
        if (!stream) {
            if (stream.error().timed_out())
                ZLOG_WARN("Connection attempt timed out ： {},gb_session_id = {}", address, p.gb_session_id);
            else
                ZLOG_WARN("Failed to connect: {}, gb_session_id = {}, {}", address, p.gb_session_id, stream.error().text);
            co_await stop->pause(p.reconnect_interval);
            continue;
        }
        ZLOG_INFO("Connected {} successfully! gb_session_id = {}", address, p.gb_session_id);
        const SenderEnd end = co_await publish_once(p, std::move(*stream), resumed, stop);
        // Set after the first connection that was made, even one that never got to publish; failed
        // connects leave it false.
        resumed = true;
        if (stop->requested()) break;
        // Only a failed write or a publish that never came about is worth a new connection; any
        // other end is final.
        if (end != SenderEnd::WriteFailed && end != SenderEnd::NotPublished) {
            ZLOG_INFO("rtmp push of {} is over : {}, gb_session_id = {}", p.stream_name, sender_end_text(end),
                      p.gb_session_id);
            co_return;
        }
        if (!alive()) break;
        ZLOG_WARN("rtmp push of {} broke off : {}, connect again, gb_session_id = {}", p.stream_name,
                  sender_end_text(end), p.gb_session_id);
        co_await stop->pause(p.reconnect_interval);
    }
    ZLOG_INFO("rtmp push of {} is over : the session has ended, gb_session_id = {}", p.stream_name, p.gb_session_id);
}

}  // namespace

std::shared_ptr<DevicePublisher> DevicePublisher::start(DevicePush push, const boost::asio::any_io_executor& ex) {
    const boost::asio::any_io_executor strand = boost::asio::make_strand(ex);
    std::shared_ptr<DevicePublisher> handle(new DevicePublisher());
    handle->stop_ = StopSignal::make(strand);
    // Copied here because push is moved into the task just below.
    handle->media_ = push.media;
    handle->ended_ = std::make_shared<net::Latch>();
    auto task = [push = std::move(push), stop = handle->stop_, ended = handle->ended_]() -> core::Task<void> {
        // The lambda's captures are const, so run gets copies, and its coroutine frame owns them
        // whatever happens to the lambda or the handle.
        return run(push, stop, ended);
    };
    core::spawn(strand, std::move(task));
    return handle;
}

void DevicePublisher::stop() {
    // Asked before the wake, so that a woken sender finds the request already made.
    stop_->request();
    // A sender asleep until media arrives sees the request now.
    if (media_) media_->wake();
}

bool DevicePublisher::ended() const { return ended_->is_open(); }

boost::asio::awaitable<void> DevicePublisher::wait() const {
    // The local copy keeps the latch alive if the handle is dropped during the wait.
    auto ended = ended_;
    co_await ended->wait();
}

boost::asio::awaitable<void> start_push(DevicePush push) {
    auto publisher = DevicePublisher::start(std::move(push), co_await boost::asio::this_coro::executor);
    co_await publisher->wait();
}

}  // namespace zeri::rtmp
