/*
 * Builds one application over a scratch directory tree and runs single requests through it. A
 * request enters at run_request(), which spawns handle_checked() on a private io_context and waits
 * for the reply; that hands it to net::handle_request() with the App from fuzz_app(). The first
 * use of fuzz_app() sets the session key and then adds the routes. The tree from roots() is shared
 * by the static fallback, the /reply route and the check on file replies.
 */
#include "app_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include <fmt/format.h>

#include "cs/server/input_push.h"
#include "fuzz.h"
#include "net/extract.h"
#include "net/multipart.h"
#include "net/session_seal.h"
#include "net/static_files.h"

namespace zeri::fuzz {

namespace asio = boost::asio;
using net::Request;
using net::Response;
using net::Task;

struct Query {
    std::string name;
    std::optional<std::uint16_t> port;
    std::optional<bool> on;
    std::optional<double> ratio;
};

}  // namespace zeri::fuzz

// Stands at global scope with the full type name, hence the namespace closed above and reopened
// below.
ZERI_JSON_DESCRIBE(zeri::fuzz::Query, name, port, on, ratio);

namespace zeri::fuzz {

namespace {

// fuzz_app() dereferences the parsed key without a test, so this must stay hex that
// session_key_from_hex() accepts.
constexpr std::string_view kKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

struct Roots {
    std::filesystem::path static_root;
    std::filesystem::path secret;
};

// Makes the parent directories first, since an ofstream does not, then replaces whatever the file
// held.
void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// static/ with a file, a subdirectory, links inside and out, a file nobody may read; the secret
// lies next to it.
const Roots& roots() {
    // Built once per process: a second run would throw at create_symlink, as the links would
    // already exist.
    static const Roots r = [] {
        Roots out;
        const auto base = scratch_dir() / "app";
        out.static_root = base / "static";
        out.secret = base / "secret.txt";
        write(out.secret, "secret");
        write(out.static_root / "index.html", "<p>index</p>");
        write(out.static_root / "sub" / "a b.css", "p{}");
        // The name is itself a percent escape: "%2541.txt" decoded once gives this file, decoded
        // twice it gives "A.txt".
        write(out.static_root / "sub" / "%41.txt", "percent");
        std::filesystem::create_directories(out.static_root / "empty");
        // Link targets are relative to the link's own directory, so this one reaches the secret
        // beside the static root.
        std::filesystem::create_symlink("../secret.txt", out.static_root / "out");
        std::filesystem::create_symlink("sub/a b.css", out.static_root / "in.css");
        // Leads to the root's parent: "up/secret.txt" has no ".." in it and still ends at the
        // secret.
        std::filesystem::create_directory_symlink("..", out.static_root / "up");
        write(out.static_root / "locked.txt", "locked");
        // Taken away only after the write, which needs the file open for writing.
        std::filesystem::permissions(out.static_root / "locked.txt", std::filesystem::perms::none);
        return out;
    }();
    return r;
}

Response described(const std::string& text) { return net::reply_text(200, text); }

net::App make_app() {
    net::App app;
    // The session routes below use req.session without a test, so they depend on this.
    app.session = true;
    app.max_body = 64 * 1024;
    app.middleware.push_back([](Request& req, const net::Next& next) -> Task<Response> {
        // A handler that suspends, as the ones that call out do.
        if (req.headers.get("x-yield")) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return co_await next(req);
    });
    auto& r = app.router;
    // The handlers capture nothing: a coroutine lambda's captures live in the closure, not in the
    // coroutine's frame.
    r.add(net::GET, "/apps/{app_name}/streams/{stream_name}", [](Request& req) -> Task<Response> {
        co_return described(req.param("app_name") + "/" + req.param("stream_name"));
    });
    r.add(net::GET, "/apps/{app_name}", [](Request& req) -> Task<Response> { co_return described(req.param("app_name")); });
    // Fits the pattern above as well, and both handlers answer "list", so the reply text does not
    // show which one ran.
    r.add(net::GET, "/apps/list", [](Request&) -> Task<Response> { co_return described("list"); });
    r.add(net::POST, "/json", [](Request& req) -> Task<Response> {
        auto v = net::json_value(req);
        // The error converts to a Response, so a failed read becomes the reply directly.
        if (!v) co_return v.error();
        co_return net::reply_json(200, *v);
    });
    r.add(net::POST, "/push", [](Request& req) -> Task<Response> {
        auto info = net::json_body<cs::server::PushInfo>(req);
        if (!info) co_return info.error();
        co_return net::reply_json(200, json::write_record(*info));
    });
    r.add(net::GET, "/query", [](Request& req) -> Task<Response> {
        auto q = net::query_record<Query>(req);
        if (!q) co_return q.error();
        co_return net::reply_json(200, json::write_record(*q));
    });
    r.add(net::POST, "/text", [](Request& req) -> Task<Response> {
        auto t = net::text_body(req);
        if (!t) co_return t.error();
        co_return described(*t);
    });
    r.add({net::POST, "/upload", [](Request& req) -> Task<Response> {
        net::MultipartLimits limits;
        limits.temp_dir = scratch_dir();
        limits.max_parts = 8;
        auto form = net::multipart_form(req, limits);
        if (!form) co_return form.error();
        co_return described(fmt::format("{} fields, {} files", form->fields.size(), form->files.size()));
    }, 128 * 1024});
    r.add({net::POST, "/small/{any}", [](Request& req) -> Task<Response> { co_return described(req.body); }, 16});
    // The session: set from the query, read back, dropped.
    r.add(net::GET, "/login", [](Request& req) -> Task<Response> {
        for (auto& [k, v] : net::parse_query(req.query)) req.session->insert(k, v);
        co_return described("in");
    });
    r.add(net::GET, "/whoami", [](Request& req) -> Task<Response> {
        co_return described(req.session->get("user").value_or("nobody"));
    });
    r.add(net::GET, "/logout", [](Request& req) -> Task<Response> {
        req.session->clear();
        co_return described("out");
    });
    // Replies of other shapes: a status, a header, a part of a file, a fault, all from the query.
    r.add(net::GET, "/reply", [](Request& req) -> Task<Response> {
        Response resp;
        for (auto& [k, v] : net::parse_query(req.query)) {
            // The remainder keeps the status in 0 to 1199, valid or not: 1404 gives 204, and text
            // without digits gives 0. A repeated status, offset or length takes its last value,
            // while unknown keys each add a header.
            if (k == "status")
                resp.status = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10) % 1200);
            else if (k == "offset")
                resp.file_offset = std::strtoull(v.c_str(), nullptr, 10);
            else if (k == "length")
                resp.file_length = std::strtoull(v.c_str(), nullptr, 10);
            else if (k == "file")
                resp.file_path = (roots().static_root / "index.html").string();
            else if (k == "throw")
                throw std::runtime_error(v);
            else
                resp.headers.add(k, v);
        }
        co_return resp;
    });
    app.fallback = net::static_files({roots().static_root, "/static"});
    return app;
}

// Both paths must be canonical, as the comparison is by text alone. It goes by components: for
// root /a/static, /a/static/sub/x gives "sub/x" and passes, while /a/static2 gives "../static2"
// and fails. The root itself gives "." and passes.
bool within(const std::filesystem::path& root, const std::filesystem::path& p) {
    const auto rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::string_view fixture_session_key_hex() { return kKeyHex; }

const net::App& fuzz_app() {
    static const net::App app = [] {
        net::set_session_key(*net::session_key_from_hex(kKeyHex));
        return make_app();
    }();
    return app;
}

Task<Response> handle_checked(Request& req) {
    // Copied before the await, because the handlers get req by a mutable reference and could
    // change its path.
    const std::string path = req.path;
    Response resp = co_await net::handle_request(fuzz_app(), req);
    if (resp.file_path && !path.starts_with("/reply")) {
        std::error_code ec;
        // The root is resolved too, since the scratch path may itself run through a link and would
        // then not match the resolved file.
        const auto root = std::filesystem::canonical(roots().static_root);
        // Follows links, so "in.css" counts as "sub/a b.css" and passes while "out" counts as the
        // secret and fails. With ec, a missing file is reported by the check below instead of
        // throwing.
        const auto file = std::filesystem::canonical(*resp.file_path, ec);
        FUZZ_CHECK(!ec && within(root, file) && file != std::filesystem::canonical(roots().secret),
                   fmt::format("{} served {}", escaped(path), *resp.file_path));
        FUZZ_CHECK(std::filesystem::is_regular_file(file), *resp.file_path);
    }
    co_return resp;
}

Response run_request(Request& req) {
    asio::io_context ctx;
    std::optional<Response> out;
    // The coroutine and this callback refer to req and out on this frame; ctx.run() below keeps
    // the frame in place until they are done.
    asio::co_spawn(ctx, handle_checked(req), [&](std::exception_ptr e, Response r) {
        FUZZ_CHECK(!e, "handle_request threw");
        out = std::move(r);
    });
    // Returns once no work is left. A coroutine that never finished leaves out empty, which the
    // next check reports.
    ctx.run();
    FUZZ_CHECK(out.has_value(), "no reply");
    return std::move(*out);
}

}  // namespace zeri::fuzz
