#include "startup/stale_files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "logger/log.h"

namespace zeri::startup {
ZLOG_TARGET("zeri");

namespace {

namespace fs = std::filesystem;

// The file name of the program a process runs; empty when it can not be read.
std::string program_of(const fs::path& exe_link) {
    std::error_code ec;
    std::string name = fs::read_symlink(exe_link, ec).filename().string();
    if (ec) return {};
    // a binary replaced while it runs (an upgrade) is still our program
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return name;
}

// Process ids are reused: a running process of another program does not keep a file. One whose
// program can not be read (another user's) is taken for ours.
bool runs_elsewhere(long pid) {
    if (pid == static_cast<long>(::getpid())) return false;
    if (pid > std::numeric_limits<pid_t>::max()) return false;  // no process has it
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    static const std::string ours = program_of("/proc/self/exe");
    const std::string theirs = program_of(fs::path("/proc") / std::to_string(pid) / "exe");
    return ours.empty() || theirs.empty() || theirs == ours;
}

bool is_stale(const fs::path& path) {
    const auto owner = json::temp_name_owner(path.filename().string());
    return owner && !runs_elsewhere(*owner);
}

bool is_work_file(const fs::directory_entry& e) {
    std::error_code ec;
    return e.symlink_status(ec).type() == fs::file_type::regular && is_stale(e.path());
}

// Work files anywhere below `root`, links not followed.
void collect_work_files(const fs::path& root, std::vector<fs::path>& stale) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (is_work_file(*it)) stale.push_back(it->path());
}

void remove_logged(const std::vector<fs::path>& stale) {
    for (const auto& path : stale) {
        std::error_code rec;
        fs::remove_all(path, rec);
        if (rec)
            ZLOG_WARN("can not remove the stale temporary file : {} , {}", path.string(), rec.message());
        else
            ZLOG_INFO("remove the stale temporary file : {}", path.string());
    }
}

}  // namespace

void remove_stale_temp_files(const fs::path& root) {
    std::vector<fs::path> stale;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!json::temp_name_owner(it->path().filename().string())) continue;
        // a stale directory goes whole; nothing inside it is looked at
        it.disable_recursion_pending();
        if (is_stale(it->path())) stale.push_back(it->path());
    }
    remove_logged(stale);
}

void remove_stale_work_files(const fs::path& root) {
    std::vector<fs::path> stale;
    collect_work_files(root, stale);
    remove_logged(stale);
}

void remove_stale_stream_work_files(const fs::path& app_dir) {
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::directory_iterator streams(app_dir, ec), end; !ec && streams != end; streams.increment(ec)) {
        std::error_code sec;
        // a link to a stream directory is followed, as the conversion's path is
        if (!streams->is_directory(sec)) continue;
        for (fs::directory_iterator files(streams->path(), sec); !sec && files != end; files.increment(sec))
            if (is_work_file(*files)) stale.push_back(files->path());
        // the staging files of synchronisations, below a sync directory of the stream's own
        const fs::path sync = streams->path() / "sync";
        if (fs::symlink_status(sync, sec).type() == fs::file_type::directory) collect_work_files(sync, stale);
    }
    remove_logged(stale);
}

}  // namespace zeri::startup
