// conf/content.json: the content nodes, one JSON array in the order they were added.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace zeri::cs::content {

std::filesystem::path nodes_file();

// Why the file gave no array: the document's own error, or none when it holds JSON other than
// an array.
using NodesError = std::optional<json::DocumentError>;
// The stored array; the file is never created here, it has to exist.
std::expected<boost::json::array, NodesError> read_nodes();
// Pretty-printed, atomically; the caller holds json::file_mutex(nodes_file()).
std::expected<void, std::string> write_nodes(const boost::json::array& nodes);

}  // namespace zeri::cs::content
