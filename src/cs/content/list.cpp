#include "cs/content/handlers.h"
#include "cs/content/nodes.h"
#include "logger/log.h"

namespace zeri::cs::content {
ZLOG_FILE_TARGET()

net::Task<net::Response> get_node_list(net::Request&) {
    auto nodes = read_nodes();
    // callers take `list` from any 200 answer, so an unusable file shows as no nodes
    if (!nodes)
        co_return net::reply_json(200, boost::json::object{{"code", 500}, {"msg", "internal error"}, {"list", boost::json::array()}});
    co_return net::reply_list(*nodes);
}

}  // namespace zeri::cs::content
