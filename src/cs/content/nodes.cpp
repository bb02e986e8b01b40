/*
 * Locates, reads and writes the JSON array of content nodes. A read fails with the document's own
 * error, or with an empty one when the root is not an array.
 */
#include "cs/content/nodes.h"

#include "core/json.h"
#include "cs/server/document.h"

namespace zeri::cs::content {

std::filesystem::path nodes_file() { return server::conf_file("content.json"); }

std::expected<boost::json::array, NodesError> read_nodes() {
    auto doc = json::read_document(nodes_file());
    if (!doc) return std::unexpected(std::move(doc.error()));
    // The empty optional inside the error tells callers that the document was read but its root
    // has the wrong kind.
    if (!doc->is_array()) return std::unexpected(std::nullopt);
    return std::move(doc->as_array());
}

std::expected<void, std::string> write_nodes(const boost::json::array& nodes) {
    return json::write_file_atomic(nodes_file(), json::pretty(nodes));
}

}  // namespace zeri::cs::content
