// The gateway's timers; each runs at once and then at its period until the process ends.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace zeri::gb28181::down::timed_task {

namespace update_device {
void start();  // every 60 s
}

namespace save_device {
void start();  // every 5 s
// Writes GB28181_DEVICE_LIST to `path` as the registry file, creating its directory.
std::expected<void, std::string> save(const std::filesystem::path& path = "device/gbdevice.txt");
}  // namespace save_device

namespace update_catalog {
void start();  // every `local`/`update_channel_interval` seconds
}

namespace invite_channel {
void start();  // every 5 s
}

}  // namespace zeri::gb28181::down::timed_task
