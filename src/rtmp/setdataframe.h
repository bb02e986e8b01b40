// The "@setDataFrame" "onMetaData" data message: what the stream holds, for the server to keep
// and hand to every player.
#pragma once
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "rtmp/common.h"

namespace zeri::rtmp {

struct MetaItem {
    std::string name;
    boost::json::value value;  // a text, a number or a boolean
};

struct SetDataFrame {
    std::string command_name = "@setDataFrame";
    std::string event_name = "onMetaData";
    std::vector<MetaItem> list;

    explicit SetDataFrame(std::vector<MetaItem> items) : list(std::move(items)) {}
    // The two names, then the items as an ECMA array: texts as strings, numbers as numbers,
    // booleans as booleans. Items of other kinds (null, lists, objects) are left out and not
    // counted. A type-0 header on chunk stream 4, stream 1, one chunk.
    Buffer make_chunk() const;
};

}  // namespace zeri::rtmp
