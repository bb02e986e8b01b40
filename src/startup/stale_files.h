// Temporary and work files that a killed process left behind: below conf/, beside the
// recordings, in the recordings' sync staging and below the content nodes.
#pragma once
#include <filesystem>

namespace zeri::startup {

// Each of these removes, with one log line each, what carries a temporary name
// (".<name>.tmp.<pid>.<n>") of an owner that is gone. The files of another process of our program
// that still runs stay. Our own process id counts as gone, since nothing of this run has been
// written yet when start-up calls these; so does the id of a running process of another program,
// which took the id over after our process ended.

// Files of the atomic writer and whole temporary application directories anywhere below `root`,
// links not followed.
void remove_stale_temp_files(const std::filesystem::path& root = "conf");

// Work files of merges: regular files anywhere below a content node's root, links not followed.
void remove_stale_work_files(const std::filesystem::path& root);

// Work files of conversions, which lie beside their output in a stream directory: regular files
// directly inside each directory of `app_dir` ({record root}/{application}), nothing deeper; and
// the staging files of synchronisations: regular files anywhere below each stream's own `sync`
// directory, links not followed.
void remove_stale_stream_work_files(const std::filesystem::path& app_dir);

}  // namespace zeri::startup
