// The gateway's timers; each runs at once and then at its period until the process ends.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>


namespace zeri::gb28181::down::timed_task {

// Every 60 s: a device whose registration has run out becomes "offline".
void start_update_device();
// One pass of it at `now` (Unix seconds).
void mark_expired_devices(std::uint64_t now);

// Every `period` (5 s): the registry to device/gbdevice.txt (directory 0755, file 0644), written
// atomically and only when its text changed.
void start_save_device(std::chrono::milliseconds period);
// Writes the registry to `path` when its text differs from `last`; `last` follows what is on disk.
std::expected<void, std::string> save_device_file(const std::filesystem::path& path, std::string& last);

// Every `update_channel_interval` s: a catalog query to every online device.
void start_update_catalog();

// Every `period` (5 s): an INVITE for every online channel that is not streaming and has no open
// invitation; one left without a final answer for `answer_limit` is given up.
void start_invite_channel(std::chrono::milliseconds period, std::chrono::milliseconds answer_limit);

}  // namespace zeri::gb28181::down::timed_task
