// The gateway's timers; each runs at once and then at its period until the process ends.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace zeri::gb28181::down::timed_task {

void start_update_device();  // every 60 s

void start_save_device();  // every 5 s
// Writes GB28181_DEVICE_LIST to `path` as the registry file, creating its directory.
std::expected<void, std::string> save_device_file(const std::filesystem::path& path = "device/gbdevice.txt");

void start_update_catalog();  // every `local`/`update_channel_interval` seconds

void start_invite_channel();  // every 5 s

}  // namespace zeri::gb28181::down::timed_task
