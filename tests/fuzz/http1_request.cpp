// A whole HTTP/1 request through the application pipeline, read as the server reads it: the
// quick head reader first, Beast for the rest. Routing, the session cookie, body decoding, the
// handlers' extractors and static files all see the input; replies are checked by the fixture.
#include <boost/asio/buffer.hpp>

#include "app_fixture.h"
#include "fuzz.h"
#include "net/quick_head.h"
#include "net/request_parser.h"

using namespace zeri;

namespace {

constexpr std::size_t kHeaderLimit = 8192;

// The request as the connection would hand it on; false when it is refused or incomplete.
bool read_request(std::string_view in, net::Request& req) {
    if (auto quick = net::read_quick_head(in, kHeaderLimit, req)) {
        const std::string_view rest = in.substr(quick->size);
        const std::uint64_t length = quick->content_length.value_or(0);
        if (rest.size() < length) return false;
        req.body.assign(rest.substr(0, static_cast<std::size_t>(length)));
        req.http_version = quick->version;
        return true;
    }
    net::RequestParser parser(req);
    parser.eager(true);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(fuzz::fuzz_app().max_body);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec || !parser.is_done()) return false;
    req.http_version = parser.version() == 10 ? 10 : 11;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_to_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    net::Request req;
    req.remote_addr = "192.0.2.1";
    if (!read_request(fuzz::as_text(data, size), req)) return 0;
    req.method = net::method_from_text(req.method_name);
    net::split_target(req);
    fuzz::run_request(req);
    return 0;
}
