// One device's channels packed into one buffer: a camera's record is about a hundred bytes of
// fields, where a Channel with its seventeen members and their strings takes several times that,
// and a list of thousands is a handful of allocations that go back whole when the list goes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gb28181/common/records.h"

namespace zeri::gb28181::common {

// Every field of a Channel but start_state, which changes while the list stands and is kept
// beside it (common/registry.h). Filled once, then only read.
class ChannelTable {
public:
    ChannelTable() = default;
    explicit ChannelTable(const std::vector<Channel>& channels);

    std::size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    std::string_view id(std::size_t i) const;
    std::string_view status(std::size_t i) const;
    // The channel as it was put in, start_state left empty.
    Channel at(std::size_t i) const;

    void push_back(const Channel& channel);
    // Gives back what growing left unused.
    void shrink_to_fit();

private:
    std::string bytes_;                // the records, one after another
    std::vector<std::size_t> starts_;  // where each record begins
};

}  // namespace zeri::gb28181::common
