// HTTP/2 from the client's side: the input is what a client sends after the connection opens
// (preface, frames), read in pieces by the session while its requests run through the
// application pipeline and their replies go out. Nothing may crash, leak or hang.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_fixture.h"
#include "fuzz.h"
#include "net/h2.h"

using namespace zeri;
namespace asio = boost::asio;

namespace {

// Bytes handed to one read: small enough that frames arrive split and requests run in between.
constexpr std::size_t kPiece = 256;
// Turns of the event loop given to running requests before the client is seen to close.
constexpr int kLingerTurns = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_to_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::fuzz_app();
    std::string_view in = fuzz::as_text(data, size);
    bool done = false;
    {
        asio::io_context ctx;
        auto rest = std::make_shared<std::string_view>(in);
        net::H2Io io;
        io.read_some = [rest](std::span<char> buf) -> net::Task<std::size_t> {
            auto ex = co_await asio::this_coro::executor;
            if (rest->empty()) {
                for (int i = 0; i < kLingerTurns; ++i) co_await asio::post(ex, asio::use_awaitable);
                co_return 0;
            }
            co_await asio::post(ex, asio::use_awaitable);
            const std::size_t n = std::min({buf.size(), rest->size(), kPiece});
            std::copy_n(rest->data(), n, buf.data());
            rest->remove_prefix(n);
            co_return n;
        };
        io.write_all = [](std::span<const char>) -> net::Task<void> { co_return; };
        net::Dispatch dispatch = [](net::Request& req) { return fuzz::handle_checked(req); };
        asio::co_spawn(ctx, net::serve_h2(std::move(io), std::string(), {"192.0.2.1", 4000}, std::move(dispatch), 256 * 1024),
                       [&](std::exception_ptr e) {
                           FUZZ_CHECK(!e, "serve_h2 threw");
                           done = true;
                       });
        ctx.run();
    }
    FUZZ_CHECK(done, "the session never ended");
    return 0;
}
