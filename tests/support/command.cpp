/*
 * Runs a shell command while draining its output and then collects its exit status, and quotes
 * text as one shell word for building such commands.
 */
#include "support/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace zeri::test {

CommandResult run_command(const std::string& cmd) {
    CommandResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = ::pclose(p);
    r.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Single quotes can't hold a single quote, so the string is closed, \' added and the
        // string reopened: a'b becomes 'a'\''b'.
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

}  // namespace zeri::test
