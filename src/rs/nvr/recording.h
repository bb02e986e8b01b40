// Recordings of the live applications.
#pragma once

namespace zeri::rs::nvr {

// The retention task: runs at once and then daily until the process ends.
void remove_history();

}  // namespace zeri::rs::nvr
