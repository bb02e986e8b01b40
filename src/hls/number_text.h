// Numbers as the playlists write them.
#pragma once
#include <string>

namespace zeri::hls {

// Shortest decimal text that reads back as the same value, never in exponent form.
std::string number_text(float v);
std::string number_text(double v);

}  // namespace zeri::hls
