/*
 * Binds the three content node paths to their handlers; deletion takes the node's name from the
 * path.
 */
#include "cs/content/routes.h"

#include "cs/content/handlers.h"

namespace zeri::cs::content {

std::vector<net::Route> routes() {
    return {
        {net::GET, "/v1/cs/content/nodes", get_node_list},
        {net::POST, "/v1/cs/content/node", add_node},
        {net::DELETE, "/v1/cs/content/nodes/{node_name}", delete_content_node},
    };
}

}  // namespace zeri::cs::content
