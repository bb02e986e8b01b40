/*
 * Deletes content nodes by name from the stored list. The name is decoded and validated, then the
 * list is read, filtered and written back under the same mutex that adding uses. Every entry with
 * that name goes, and a name that matches nothing gets the same success reply.
 */
#include <mutex>

#include "core/json.h"
#include "cs/content/handlers.h"
#include "cs/content/nodes.h"
#include "logger/log.h"
#include "net/url.h"
#include "util/names.h"

namespace zeri::cs::content {
ZLOG_FILE_TARGET()

namespace {

// Entries that are not objects, or have no string name, never match and so survive a deletion.
bool named(const boost::json::value& node, std::string_view name) {
    const auto* n = node.is_object() ? node.get_object().if_contains("name") : nullptr;
    return n && n->is_string() && n->get_string() == name;
}

net::Response remove_nodes(std::string_view name) {
    std::lock_guard lock(json::file_mutex(nodes_file()));
    auto nodes = read_nodes();
    if (!nodes) {
        // The error may hold no detail; then nothing is logged here and only the reply reports the
        // failure.
        if (const auto& e = nodes.error(); e && e->stage == json::DocumentError::Unreadable)
            ZLOG_ERROR("meet error when read content config file : {}", e->text);
        else if (e)
            ZLOG_ERROR("meet error when parse content config file : {}", e->text);
        return net::reply_message(500, "internal error");
    }
    // Rebuilding keeps the order of the remaining nodes: deleting a from a, b, a, c leaves b, c.
    // Kept nodes are moved out, so the old list must not be used afterwards.
    boost::json::array kept;
    for (auto& node : *nodes)
        if (!named(node, name)) kept.push_back(std::move(node));
    if (auto w = write_nodes(kept); !w) {
        ZLOG_ERROR("{}", w.error());
        return net::reply_message(500, "delete content node fail,internal error");
    }
    return net::reply_message(200, "delete content node success!");
}

}  // namespace

net::Task<net::Response> delete_content_node(net::Request& req) {
    // Decoded before the check, so validation sees the same text that is compared with stored
    // names.
    const auto name = net::percent_decode(req.param("node_name"));
    // no stored node can carry an unusable name: answer as for any unknown one, file untouched
    if (!util::is_valid_name(name)) co_return net::reply_message(200, "delete content node success!");
    co_return remove_nodes(name);
}

}  // namespace zeri::cs::content
