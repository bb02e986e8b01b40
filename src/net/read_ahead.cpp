#include "net/read_ahead.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "logger/log.h"
#include "net/text_channel.h"

namespace zeri::net {
ZLOG_FILE_TARGET()

namespace {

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
                ending->whole = true;
                co_return;
            }
            if (!co_await out.send(std::exchange(piece, std::string()))) co_return;  // the body is dropped
        }
    } catch (const std::exception& e) {
        ZLOG_WARN("the reply body could not be made : {}", e.what());
    }
}

class ReadAhead final : public BodyStream {
public:
    ReadAhead(std::shared_ptr<BodyStream> source, std::size_t pieces)
        : source_(std::move(source)), pieces_(pieces == 0 ? 1 : pieces) {}

    Task<bool> next(std::string& out) override {
        out.clear();
        if (source_) {
            auto [sender, receiver] = make_text_channel(pieces_);
            receiver_ = std::move(receiver);
            const auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(ex, pull(std::move(source_), std::move(sender), ending_), boost::asio::detached);
            source_ = nullptr;
        }
        auto piece = co_await receiver_.receive();
        if (piece) {
            out = std::move(*piece);
            co_return true;
        }
        co_return ending_->whole;
    }

private:
    std::shared_ptr<BodyStream> source_;
    std::size_t pieces_;
    TextReceiver receiver_;
    std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();
};

}  // namespace

std::shared_ptr<BodyStream> read_ahead(std::shared_ptr<BodyStream> source, std::size_t pieces) {
    return std::make_shared<ReadAhead>(std::move(source), pieces);
}

}  // namespace zeri::net
