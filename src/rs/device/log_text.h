// Ids from a path or a file written safely into log lines.
#pragma once
#include <string>
#include <string_view>

namespace zeri::rs::device {

// The text as it is when it is printable ASCII, else quoted with escapes.
std::string shown(std::string_view text);

}  // namespace zeri::rs::device
