/*
 * Puts a bounded channel between a body's source and its reader. The first read spawns a coroutine
 * that pulls pieces from the source and sends them on in slices; that read and later ones take
 * slices from the channel. Both sides share one small record, by which the reader tells a finished
 * body from a broken one once the channel has nothing more to give.
 */
#include "net/read_ahead.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "logger/log.h"
#include "net/text_channel.h"

namespace zeri::net {
ZLOG_FILE_TARGET()

namespace {

constexpr std::size_t kSlice = 64 * 1024;

// Whether the source came to its end; otherwise the body is cut off where it stopped.
struct Ending {
    bool whole = false;
};

Task<void> pull(std::shared_ptr<BodyStream> source, TextSender out, std::shared_ptr<Ending> ending) {
    std::string piece;
    try {
        for (;;) {
            if (!co_await source->next(piece)) co_return;
            if (piece.empty()) {
                // Set before the sender goes away with this frame. A false from the source or an
                // exception leaves it unset.
                ending->whole = true;
                co_return;
            }
            // a piece of a slice or less goes as it is, a longer one in slices
            for (std::size_t at = 0; at < piece.size(); at += kSlice) {
                // A piece of 150,000 bytes goes out as 65,536, 65,536 and 18,928. A short one is
                // moved out, which empties `piece` and so ends the loop.
                auto slice = piece.size() <= kSlice ? std::exchange(piece, std::string()) : piece.substr(at, kSlice);
                if (!co_await out.send(std::move(slice))) co_return;  // the body is dropped
            }
        }
    } catch (const std::exception& e) {
        ZLOG_WARN("the reply body could not be made : {}", e.what());
    }
}

class ReadAhead final : public BodyStream {
public:
    ReadAhead(std::shared_ptr<BodyStream> source, std::size_t bytes)
        : source_(std::move(source)), slices_(std::max<std::size_t>(1, bytes / kSlice)) {}

    Task<bool> next(std::string& out) override {
        out.clear();
        if (source_) {
            auto [sender, receiver] = make_text_channel(slices_);
            receiver_ = std::move(receiver);
            const auto ex = co_await boost::asio::this_coro::executor;
            // The task owns the source, the sender and a share of the ending, but nothing of
            // `this`.
            boost::asio::co_spawn(ex, pull(std::move(source_), std::move(sender), ending_), boost::asio::detached);
            source_ = nullptr;
        }
        auto piece = co_await receiver_.receive();
        if (piece) {
            out = std::move(*piece);
            co_return true;
        }
        // No slice is left to come: true with an empty `out` means the whole body was read.
        co_return ending_->whole;
    }

private:
    std::shared_ptr<BodyStream> source_;
    std::size_t slices_;
    TextReceiver receiver_;
    std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();
};

}  // namespace

std::shared_ptr<BodyStream> read_ahead(std::shared_ptr<BodyStream> source, std::size_t bytes) {
    return std::make_shared<ReadAhead>(std::move(source), bytes);
}

}  // namespace zeri::net
