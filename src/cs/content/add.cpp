/*
 * Adds one content node to the stored node list from a JSON request body. The handler checks
 * node_name, renames two keys to their stored form, and passes the object on to be appended under
 * the file's mutex. Other members of the body are stored as they came, and a name already in the
 * list is not looked for.
 */
#include <mutex>

#include "core/json.h"
#include "cs/content/handlers.h"
#include "cs/content/nodes.h"
#include "logger/log.h"
#include "net/extract.h"
#include "util/names.h"

namespace zeri::cs::content {
ZLOG_FILE_TARGET()

namespace {

// Moves the value of `from` to `to`: `to` replaced in place or appended, `from` swap-removed.
void rename_key(boost::json::object& obj, std::string_view from, std::string_view to) {
    const auto* v = obj.if_contains(from);
    // Copied before the assignment, since inserting `to` can reallocate the object and leave v
    // dangling. A missing `from` still sets `to`, as null: a body without root_path is stored with
    // a null path.
    boost::json::value moved = v ? *v : boost::json::value();
    obj[to] = std::move(moved);
    json::remove_key(obj, from);
}

bool has_valid_name(const boost::json::value& body) {
    const auto* name = body.is_object() ? body.get_object().if_contains("node_name") : nullptr;
    return name && name->is_string() && util::is_valid_name(name->get_string());
}

net::Response append_node(boost::json::object node) {
    // Held from the read to the write, so two adds cannot start from the same list and lose one
    // node. Deletion locks the same mutex.
    std::lock_guard lock(json::file_mutex(nodes_file()));
    auto nodes = read_nodes();
    if (!nodes) return net::reply_message(500, "add content node fail,internal error");
    nodes->push_back(std::move(node));
    if (auto w = write_nodes(*nodes); !w) {
        ZLOG_ERROR("{}", w.error());
        return net::reply_message(500, "add content node fail,internal error");
    }
    return net::reply_message(200, "add content node success!");
}

}  // namespace

net::Task<net::Response> add_node(net::Request& req) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto body = json::parse(*text);
    // node names end up in paths elsewhere: only a valid single segment is stored
    if (!body || !has_valid_name(*body)) co_return net::reply_message(400, "invalid request!");
    // as_object throws on any other kind of value; has_valid_name has already established that the
    // body is an object.
    auto& node = body->as_object();
    rename_key(node, "node_name", "name");
    rename_key(node, "root_path", "path");
    co_return append_node(std::move(node));
}

}  // namespace zeri::cs::content
