#include "root/stale_files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "logger/log.h"

namespace zeri::root {
ZLOG_TARGET("zeri");

namespace {

// A process id can be reused, so a live id keeps its files until a later start: harmless.
bool runs_elsewhere(long pid) {
    if (pid == static_cast<long>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void remove_stale_temp_files(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<fs::path> stale;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto owner = json::temp_name_owner(it->path().filename().string());
        if (!owner) continue;
        // a stale directory goes whole; nothing inside it is looked at
        it.disable_recursion_pending();
        if (!runs_elsewhere(*owner)) stale.push_back(it->path());
    }
    for (const auto& path : stale) {
        std::error_code rec;
        fs::remove_all(path, rec);
        if (rec)
            ZLOG_WARN("can not remove the stale temporary file : {} , {}", path.string(), rec.message());
        else
            ZLOG_INFO("remove the stale temporary file : {}", path.string());
    }
}

}  // namespace zeri::root
