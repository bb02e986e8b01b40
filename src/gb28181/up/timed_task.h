// The cascade's timers; each runs at once and then at its period until the process ends.
#pragma once

namespace zeri::gb28181::up::timed_task {

void start_device_regist();  // every `cascade`/`regist_retry_interval` seconds

void start_keep_alive();  // every `cascade`/`keep_alive_interval` seconds

void start_alloc_device_id();  // every 10 s

}  // namespace zeri::gb28181::up::timed_task
