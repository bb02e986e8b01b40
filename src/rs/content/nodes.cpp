// Content nodes, kept by the configuration server: list, add and delete relayed to it.
#include <filesystem>

#include "core/json.h"
#include "core/values.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "rs/relay.h"
#include "rs/content/handlers.h"

namespace zeri::rs::content {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The tail is appended as it stands, with no slash added and nothing encoded, so config_root has
// to end in a slash and a caller that puts client text into the tail must encode it first.
std::string nodes_url(const core::Context& ctx, std::string_view tail) {
    return ctx.config_root + "v1/cs/content/" + std::string(tail);
}

// A node's root is served to the console's file manager: an existing directory named the one
// way, and never the whole file system.
bool is_node_root(std::string_view text) {
    // The size test refuses a bare "/". A NUL has to be caught before the path is used, since
    // system calls stop at the first one: the directory looked up would then differ from the text
    // relayed.
    if (text.size() < 2 || text.front() != '/' || text.back() == '/' || text.find('\0') != std::string_view::npos)
        return false;
    const fs::path p(text);
    // Decided on the text alone, without touching the disk: "/data/../etc" normalizes to "/etc"
    // and "/data//a" to "/data/a", so both differ from what was sent and are refused.
    if (p.lexically_normal().string() != text) return false;  // "..", "." or "//"
    std::error_code ec;
    // With the error_code overload a path that can not be looked at counts as no directory instead
    // of throwing into the handler.
    return fs::is_directory(p, ec);
}

}  // namespace

net::Task<net::Response> get_node_list(net::Request& req) {
    Call call{.method = net::GET, .url = nodes_url(*req.context, "nodes"), .log_target = "zeri::rs::content::list"};
    const auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(call));
    // The refusal has to be ruled out first: the code below dereferences the answer without
    // another test.
    if (auto refusal = relay::refusal(answer, {.failed = "get content node list failed,internal error"}))
        co_return std::move(*refusal);
    auto doc = json::parse(answer->body);
    if (!doc) co_return net::reply_message(500, "get content node list failed");
    // Stays null when the document is no object or has no "list"; the request still gets a list
    // reply then, not an error.
    bj::value list = nullptr;
    if (auto* o = doc->if_object())
        if (auto* l = o->if_contains("list")) list = std::move(*l);
    co_return net::reply_list(list);
}

net::Task<net::Response> add_node(net::Request& req) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto body = json::parse(*text);
    if (!body) co_return net::reply_message(400, "invalid request!");
    // Both name and root point into body, which therefore has to stay unchanged while they are in
    // use.
    const auto* name = zeri::core::at_path(*body, {"node_name"});
    if (!name || !name->is_string()) co_return net::reply_message(400, "invalid request, the node_name is missing!");
    const auto* root = zeri::core::at_path(*body, {"root_path"});
    if (!root || !root->is_string()) co_return net::reply_message(400, "invalid request, the root_path is missing!");
    if (!is_node_root(root->as_string())) co_return net::reply_message(400, "invalid request, the root_path is invalid!");

    // The whole parsed body is relayed, so keys other than the two checked here reach the
    // configuration server too.
    Call call{.method = net::POST,
              .url = nodes_url(*req.context, "node"),
              .body = json::compact(*body),
              .log_target = "zeri::rs::content::add"};
    const auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(call));
    if (auto refusal = relay::refusal(answer, {.failed = "add content node failed,internal error",
                                               .conflict = "duplicated content node name"}))
        co_return std::move(*refusal);
    co_return net::reply_message(200, "add content node success");
}

net::Task<net::Response> delete_content_node(net::Request& req) {
    // The segment as the client meant it, encoded again so that it stays one segment.
    const std::string name = net::percent_decode(req.param("node_name"));
    // A name sent as "a%2Fb" is decoded to "a/b"; encoding it again keeps its slash from starting
    // another path level below "nodes/".
    Call call{.method = net::DELETE,
              .url = nodes_url(*req.context, "nodes/") + net::encode_segment(name),
              .log_target = "zeri::rs::content::delete"};
    const auto answer = co_await relay::send(relay::kConfigServer, *req.context, std::move(call));
    if (auto refusal = relay::refusal(answer, {.failed = "delete content node failed,internal error",
                                               .not_found = "the content node referred is not exist"}))
        co_return std::move(*refusal);
    co_return net::reply_message(200, "delete content node success");
}

}  // namespace zeri::rs::content
