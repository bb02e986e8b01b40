// conf/content.json: the content nodes, one JSON array in the order they were added.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <string>

namespace zeri::cs::content {

std::filesystem::path nodes_file();

struct NodesError {
    enum Stage { Unreadable, NotJson, NotArray } stage;
    std::string text;  // the system's or the parser's description
};
// The stored array; the file is never created here, it has to exist.
std::expected<boost::json::array, NodesError> read_nodes();
// Pretty-printed, atomically; the caller holds json::file_mutex(nodes_file()).
std::expected<void, std::string> write_nodes(const boost::json::array& nodes);

}  // namespace zeri::cs::content
