// A bounded channel of texts between two tasks. The channel closes when its sender is dropped
// (or closed); what was sent before stays to be received, and only then does the receiver learn
// of the close.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zeri::net {

namespace detail {
struct TextChannelState;
}

class TextSender {
public:
    TextSender() = default;
    TextSender(TextSender&&) noexcept = default;
    TextSender& operator=(TextSender&& other) noexcept;
    TextSender(const TextSender&) = delete;
    TextSender& operator=(const TextSender&) = delete;
    ~TextSender() { close(); }

    // Waits for room; false when the receiver is gone or the channel was closed.
    boost::asio::awaitable<bool> send(std::string text);
    void close();

private:
    friend std::pair<TextSender, class TextReceiver> make_text_channel(std::size_t capacity);
    explicit TextSender(std::shared_ptr<detail::TextChannelState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TextChannelState> state_;
};

class TextReceiver {
public:
    TextReceiver() = default;
    TextReceiver(TextReceiver&&) noexcept = default;
    TextReceiver& operator=(TextReceiver&& other) noexcept;
    TextReceiver(const TextReceiver&) = delete;
    TextReceiver& operator=(const TextReceiver&) = delete;
    ~TextReceiver() { release(); }

    // The next text, waiting for one; nullopt once the channel is closed and empty.
    boost::asio::awaitable<std::optional<std::string>> receive();

private:
    friend std::pair<TextSender, TextReceiver> make_text_channel(std::size_t capacity);
    explicit TextReceiver(std::shared_ptr<detail::TextChannelState> s) : state_(std::move(s)) {}
    void release();
    std::shared_ptr<detail::TextChannelState> state_;
};

// `capacity` texts wait in the channel at most (at least 1).
std::pair<TextSender, TextReceiver> make_text_channel(std::size_t capacity);

}  // namespace zeri::net
