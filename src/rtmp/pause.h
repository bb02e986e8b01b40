// A pause of a coroutine on its own executor: the thread serves other tasks meanwhile.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace zeri::rtmp {

boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);

}  // namespace zeri::rtmp
