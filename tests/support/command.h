// Running the peer tools of the media tests (ffmpeg, ffprobe, openssl) from a test.
#pragma once
#include <string>

namespace zeri::test {

struct CommandResult {
    int status = -1;     // exit status; -1 when it could not run or was killed
    std::string output;  // standard output (standard error too when the command redirects it)
};

// Runs `cmd` through /bin/sh and collects its standard output.
CommandResult run_command(const std::string& cmd);

// The text quoted for /bin/sh.
std::string shell_quote(const std::string& text);

}  // namespace zeri::test
