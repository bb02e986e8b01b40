#include "ws/admin/static_file.h"

#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "util/files.h"
#include "util/utf8.h"
#include "ws/admin/user.h"

ZERI_JSON_DESCRIBE(zeri::ws::admin::MainInfo, language);

namespace zeri::ws::admin {
ZLOG_FILE_TARGET()

namespace {

// A file whole as UTF-8 text; nullopt when missing, unreadable or not UTF-8.
std::optional<std::string> read_console_page(const char* path) {
    auto text = util::read_file_text(path);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace

net::Response reply_page(std::string body) {
    net::Response r = net::reply_text(200, std::move(body), "text/html; charset=utf-8");
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
}

net::Task<net::Response> index(net::Request& req) {
    auto q = net::query_record<MainInfo>(req);
    if (!q) co_return std::move(q.error());
    if (q->language && req.session) req.session->insert("language", std::move(*q->language));
    // The login route takes the method in any letter case; this page follows it, so both agree.
    const char* page = is_digest_method(req.context->web_auth_method) ? "static/digest_login.html"
                                                                                   : "static/login.html";
    auto text = read_console_page(page);
    if (!text) co_return reply_page("internal error");
    co_return reply_page(std::move(*text));
}

net::Task<net::Response> main_page(net::Request& req) {
    if (!req.session || !req.session->get("user")) {
        net::Response r = net::reply_empty(302);
        r.headers.set("Location", "/");
        co_return r;
    }
    co_return reply_page(read_console_page("static/index.html").value_or(""));
}

net::Task<net::Response> resources(net::Request& req) {
    auto language = req.session ? req.session->get("language") : std::nullopt;
    const char* file = !language || *language == "zh" ? "conf/text_zh.json" : "conf/text_en.json";
    auto text = read_console_page(file);
    // The texts go out as stored, spacing and key order kept, but only when they are one JSON
    // value: the envelope around them must stay JSON.
    if (!text || !json::parse(*text)) {
        ZLOG_ERROR("the text file {} can not be read as json", file);
        co_return net::reply_message(500, "read text file fail,internal error!");
    }
    std::string body = R"({"code":200,"resource":)";
    body += *text;
    body += '}';
    co_return net::reply_text(200, std::move(body), "application/json");
}

}  // namespace zeri::ws::admin
