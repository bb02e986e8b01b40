// Temporary files that a killed process left behind below conf/.
#pragma once
#include <filesystem>

namespace zeri::root {

// Removes, with one log line each, the temporary files of the atomic writer and the temporary
// application directories (".<name>.tmp.<pid>.<n>") found anywhere below `root`, links not
// followed. Those of another process that still runs stay; our own process id counts as stale,
// since nothing of this run has been written yet when start-up calls this.
void remove_stale_temp_files(const std::filesystem::path& root = "conf");

}  // namespace zeri::root
