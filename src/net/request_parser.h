// Beast's HTTP/1 request parser writing straight into our own Request: no field container of
// Beast's own to fill and copy out of. Used by the server for the heads the quick reader leaves.
#pragma once
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "net/http.h"

namespace zeri::net {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestParser(Request& req) : req_(req) { req_.headers.items.reserve(8); }
    int version() const { return version_; }

private:
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         boost::system::error_code&) override {
        req_.method_name.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        version_ = version;
    }
    void on_response_impl(int, string_view, int, boost::system::error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                       boost::system::error_code&) override {
        req_.headers.items.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
        // The body limit was checked against the length before the body is read.
        if (length && !req_.sink) req_.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(string_view body, boost::system::error_code&) override { return take(body); }
    void on_chunk_header_impl(std::uint64_t, string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, boost::system::error_code&) override {
        return take(body);
    }
    std::size_t take(string_view body) {
        if (req_.sink)
            req_.sink->write(std::string_view(body.data(), body.size()));
        else
            req_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}

    Request& req_;
    int version_ = 11;
};

}  // namespace zeri::net
